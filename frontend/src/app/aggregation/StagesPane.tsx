// The stages mode of an aggregation tab: the pipeline's outline with the
// stage picker, and the selected stage's actions and editor.
import { Show, type JSX } from 'solid-js';
import type { FieldSuggestions } from './aggregationTab';
import {
  DUPLICATE_TEXT,
  ENABLED_TEXT,
  MOVE_DOWN_TEXT,
  MOVE_UP_TEXT,
  NO_SELECTION_TEXT,
  NO_STAGES_TEXT,
  PREVIEW_TEXT,
  REMOVE_TEXT,
} from './aggregationTexts';
import { PipelineOutline } from './PipelineOutline';
import type { StageDrafts } from './stageDrafts';
import { StagePicker } from './StagePicker';
import { VisualStageEditor } from './VisualStageEditor';

export interface StagesPaneProps {
  drafts: StageDrafts;
  /** The source of a stage draft by its id, read again on each change the tab follows. */
  stageSource: (id: string) => string;
  suggestions: FieldSuggestions;
  /** The server's version, for the stages the picker offers. */
  version: string | undefined;
  runDisabled: boolean;
  onPreview: () => void;
  onRun: () => void;
  onStageValid: (valid: boolean) => void;
}

export function StagesPane(props: StagesPaneProps): JSX.Element {
  // eslint-disable-next-line solid/reactivity -- the stage drafts of the tab, fixed for the tab's life; their signals are read where shown
  const drafts = props.drafts;
  const { stages, selected, selectedId, selectedIndex } = drafts;
  return (
    <div class="aggregation-stages">
      <div class="aggregation-outline">
        <Show when={stages().length > 0} fallback={<p class="query-hint">{NO_STAGES_TEXT}</p>}>
          <PipelineOutline
            stages={stages()}
            selected={selectedId()}
            onSelect={drafts.select}
            onReorder={(next, id) => drafts.setDrafts(next, id)}
          />
        </Show>
        <StagePicker version={props.version} onAdd={drafts.addStage} />
      </div>
      <div class="aggregation-stage-editor">
        {/* Keyed by the draft's id: a new editor for each selected stage, kept while its source changes. */}
        <Show when={selected()?.id} keyed fallback={<p class="query-hint">{NO_SELECTION_TEXT}</p>}>
          {(stageId) => (
            <>
              <div class="aggregation-stage-actions">
                <label>
                  <input
                    type="checkbox"
                    checked={selected()?.enabled ?? false}
                    onChange={(event) => drafts.updateSelected({ enabled: event.currentTarget.checked })}
                  />
                  {ENABLED_TEXT}
                </label>
                <button type="button" disabled={selectedIndex() <= 0} onClick={() => drafts.move(-1)}>
                  {MOVE_UP_TEXT}
                </button>
                <button type="button" disabled={selectedIndex() >= stages().length - 1} onClick={() => drafts.move(1)}>
                  {MOVE_DOWN_TEXT}
                </button>
                <button type="button" onClick={drafts.duplicate}>
                  {DUPLICATE_TEXT}
                </button>
                <button type="button" onClick={drafts.remove}>
                  {REMOVE_TEXT}
                </button>
              </div>
              <VisualStageEditor
                source={props.stageSource(stageId)}
                fields={props.suggestions.fields}
                uncertain={props.suggestions.uncertain}
                onChange={(text) => {
                  if (text !== props.stageSource(stageId)) drafts.updateStage(stageId, { source: text });
                }}
                onValid={(valid) => props.onStageValid(valid)}
                onRun={() => props.onRun()}
              />
              <Show when={selected()?.enabled}>
                <button type="button" class="aggregation-preview" disabled={props.runDisabled} onClick={() => props.onPreview()}>
                  {PREVIEW_TEXT}
                </button>
              </Show>
            </>
          )}
        </Show>
      </div>
    </div>
  );
}
