// The aggregation tab's toolbar: the editor mode, copying the pipeline or the
// aggregate command (with the copy's outcome), and saving the pipeline as a view.
import { Show, createSignal, type JSX } from 'solid-js';
import { writeClipboard } from '../kit/clipboard';
import { aggregateCommandText } from './aggregationTab';
import {
  COPIED_TEXT,
  COPY_COMMAND_TEXT,
  COPY_FAILED_TEXT,
  COPY_PIPELINE_TEXT,
  MODE_GROUP_LABEL,
  SAVE_VIEW_TEXT,
  SOURCE_MODE_TEXT,
  STAGES_MODE_TEXT,
} from './aggregationTexts';

export interface AggregationToolbarProps {
  mode: 'source' | 'stages';
  /** The source is being parsed into stages. */
  switching: boolean;
  onStages: () => void;
  onSource: () => void;
  source: () => string;
  database: string;
  collection: string;
  /** Whether saving as a view is offered at all, and whether it is refused now. */
  viewOffered: boolean;
  viewDisabled: boolean;
  onSaveView: () => void;
}

export function AggregationToolbar(props: AggregationToolbarProps): JSX.Element {
  const [copyStatus, setCopyStatus] = createSignal('');
  let copyAttempt = 0;
  const copy = (text: string) => {
    const attempt = ++copyAttempt;
    writeClipboard(text).then(
      () => attempt === copyAttempt && setCopyStatus(COPIED_TEXT),
      () => attempt === copyAttempt && setCopyStatus(COPY_FAILED_TEXT),
    );
  };
  return (
    <div class="aggregation-toolbar" role="group" aria-label={MODE_GROUP_LABEL}>
      <button
        type="button"
        aria-pressed={props.mode === 'stages' ? 'true' : 'false'}
        disabled={props.switching}
        onClick={() => props.onStages()}
      >
        {STAGES_MODE_TEXT}
      </button>
      <button type="button" aria-pressed={props.mode === 'source' ? 'true' : 'false'} onClick={() => props.onSource()}>
        {SOURCE_MODE_TEXT}
      </button>
      <button type="button" onClick={() => copy(props.source())}>
        {COPY_PIPELINE_TEXT}
      </button>
      <button type="button" onClick={() => copy(aggregateCommandText(props.database, props.collection, props.source()))}>
        {COPY_COMMAND_TEXT}
      </button>
      <Show when={props.viewOffered}>
        <button type="button" disabled={props.viewDisabled} onClick={() => props.onSaveView()}>
          {SAVE_VIEW_TEXT}
        </button>
      </Show>
      <span class="aggregation-copy-status" role="status">
        {copyStatus()}
      </span>
    </div>
  );
}
