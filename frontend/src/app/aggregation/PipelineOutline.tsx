// The ordered list of a pipeline's stages: selection, keyboard moves and drag
// and drop. The list and the selection belong to the tab; the outline keeps
// only the drag in progress, its drop marker and its last announcement.
import { createSignal, For, Show, type JSX } from 'solid-js';
import {
  CUSTOM_STAGE_DESCRIPTION,
  pipelineStageDragType,
  stageDescriptions,
  stageExcerpt,
  stageName,
  type StageRecord,
} from './stageCatalog';
import './aggregation.css';

export const OUTLINE_HELP_TEXT = 'Drag to reorder, or focus a stage and press Alt+↑/↓.';
export const OUTLINE_LIST_LABEL = 'Ordered pipeline stages';
export const DISABLED_TEXT = 'Disabled';
export const outlineCountText = (count: number, enabled: number) => `${count} stages · ${enabled} enabled`;
export const movedText = (name: string, position: number, count: number) =>
  `Moved ${name} to position ${position} of ${count}. Run pipeline to refresh results.`;

export interface PipelineOutlineProps {
  stages: readonly StageRecord[];
  selected?: string;
  onSelect: (id: string) => void;
  onReorder: (stages: StageRecord[], selected: string) => void;
}

export type DropSide = 'before' | 'after';

/** The half of a row the pointer is in; the exact middle counts as the lower half. */
export function dropSide(pointerY: number, top: number, height: number): DropSide {
  return pointerY < top + height / 2 ? 'before' : 'after';
}

/** The list with `id` taken out and put before or after `target`. */
export function moveStage(stages: readonly StageRecord[], id: string, target: string, side: DropSide): StageRecord[] {
  const moving = stages.find((stage) => stage.id === id);
  if (!moving || id === target) return [...stages];
  const rest = stages.filter((stage) => stage.id !== id);
  const at = rest.findIndex((stage) => stage.id === target);
  if (at < 0) return [...stages];
  rest.splice(side === 'before' ? at : at + 1, 0, moving);
  return rest;
}

const description = (stage: StageRecord) => stageDescriptions[stageName(stage)] ?? CUSTOM_STAGE_DESCRIPTION;

export function PipelineOutline(props: PipelineOutlineProps): JSX.Element {
  const [drag, setDrag] = createSignal<{ id: string; snapshot: string }>();
  const [marker, setMarker] = createSignal<{ id: string; side: DropSide }>();
  const [announcement, setAnnouncement] = createSignal('');
  const rows = new Map<string, HTMLButtonElement>();
  let list!: HTMLOListElement;

  const forget = () => {
    setDrag(undefined);
    setMarker(undefined);
  };

  const apply = (next: StageRecord[], id: string) => {
    if (next.map((stage) => stage.id).join() === props.stages.map((stage) => stage.id).join()) return;
    const position = next.findIndex((stage) => stage.id === id);
    props.onReorder(next, id);
    setAnnouncement(movedText(stageName(next[position]), position + 1, next.length));
    // The row elements are keyed by record; focus the moved one once re-rendered.
    queueMicrotask(() => rows.get(id)?.focus());
  };

  const onKeyDown = (event: KeyboardEvent, stage: StageRecord) => {
    if (event.key === 'Escape' && drag()) {
      forget();
      return;
    }
    if (!event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    if (event.key !== 'ArrowUp' && event.key !== 'ArrowDown') return;
    event.preventDefault();
    event.stopPropagation();
    const index = props.stages.findIndex((candidate) => candidate.id === stage.id);
    const to = event.key === 'ArrowUp' ? index - 1 : index + 1;
    if (index < 0 || to < 0 || to >= props.stages.length) return;
    const next = [...props.stages];
    next.splice(index, 1);
    next.splice(to, 0, stage);
    apply(next, stage.id);
  };

  const accepted = (event: DragEvent) => {
    const current = drag();
    return (
      current !== undefined &&
      current.snapshot === JSON.stringify(props.stages) &&
      Array.from(event.dataTransfer?.types ?? []).includes(pipelineStageDragType)
    );
  };

  const onDragOver = (event: DragEvent, stage: StageRecord) => {
    if (!accepted(event)) {
      setMarker(undefined);
      return;
    }
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'move';
    const box = (event.currentTarget as HTMLElement).getBoundingClientRect();
    setMarker({ id: stage.id, side: dropSide(event.clientY, box.top, box.height) });
  };

  const onDrop = (event: DragEvent, stage: StageRecord) => {
    const current = drag();
    const ok = accepted(event) && event.dataTransfer?.getData(pipelineStageDragType) === current?.id;
    forget();
    if (!ok || !current) return;
    event.preventDefault();
    const box = (event.currentTarget as HTMLElement).getBoundingClientRect();
    apply(moveStage(props.stages, current.id, stage.id, dropSide(event.clientY, box.top, box.height)), current.id);
  };

  const enabledCount = () => props.stages.filter((stage) => stage.enabled).length;

  return (
    <div class="pipeline-outline">
      <p class="pipeline-outline-count">{outlineCountText(props.stages.length, enabledCount())}</p>
      <p class="pipeline-outline-help">{OUTLINE_HELP_TEXT}</p>
      <ol
        class="pipeline-outline-list"
        aria-label={OUTLINE_LIST_LABEL}
        ref={list}
        onDragLeave={(event) => {
          const next = event.relatedTarget as Node | null;
          if (!next || !list.contains(next)) setMarker(undefined);
        }}
      >
        <For each={props.stages}>
          {(stage, index) => {
            const name = () => stageName(stage);
            const label = () =>
              `${index() + 1}. ${name()}${stage.enabled ? '' : ` ${DISABLED_TEXT}`} ${description(stage)} ${stageExcerpt(stage.source)}` +
              (stage.enabled ? '' : ' · disabled');
            const descriptionId = `pipeline-stage-${stage.id}-description`;
            return (
              <li class="pipeline-outline-item">
                <button
                  type="button"
                  class="pipeline-outline-row"
                  ref={(element) => rows.set(stage.id, element)}
                  data-stage-id={stage.id}
                  data-drop={marker()?.id === stage.id ? marker()?.side : undefined}
                  data-disabled={stage.enabled ? undefined : ''}
                  aria-pressed={props.selected === stage.id}
                  aria-label={label()}
                  aria-describedby={descriptionId}
                  aria-keyshortcuts="Alt+ArrowUp Alt+ArrowDown"
                  draggable={true}
                  onClick={() => props.onSelect(stage.id)}
                  onKeyDown={(event) => onKeyDown(event, stage)}
                  onDragStart={(event) => {
                    if (!event.dataTransfer) {
                      event.preventDefault();
                      return;
                    }
                    setDrag({ id: stage.id, snapshot: JSON.stringify(props.stages) });
                    event.dataTransfer.effectAllowed = 'move';
                    event.dataTransfer.setData(pipelineStageDragType, stage.id);
                  }}
                  onDragEnter={(event) => onDragOver(event, stage)}
                  onDragOver={(event) => onDragOver(event, stage)}
                  onDrop={(event) => onDrop(event, stage)}
                  onDragEnd={forget}
                >
                  <span class="pipeline-outline-title">
                    <span class="pipeline-outline-name">
                      {index() + 1}. {name()}
                    </span>
                    <Show when={!stage.enabled}>
                      <span class="pipeline-outline-disabled">{DISABLED_TEXT}</span>
                    </Show>
                  </span>
                  <span class="pipeline-outline-description" id={descriptionId}>
                    {description(stage)}
                  </span>
                  <code class="pipeline-outline-excerpt">{stageExcerpt(stage.source)}</code>
                </button>
              </li>
            );
          }}
        </For>
      </ol>
      <div class="visually-hidden" role="status">
        {announcement()}
      </div>
    </div>
  );
}
