// The texts of an aggregation tab and its status line.
import type { QueryRun } from '../workspace/WorkspaceModel';

export const HEADING_SUFFIX = ' · Aggregation';
export const MODE_GROUP_LABEL = 'Pipeline editor mode';
export const STAGES_MODE_TEXT = 'Stages';
export const SOURCE_MODE_TEXT = 'Source';
export const COPY_PIPELINE_TEXT = 'Copy pipeline';
export const COPY_COMMAND_TEXT = 'Copy aggregate command';
export const SAVE_VIEW_TEXT = 'Save as view…';
export const COPIED_TEXT = 'Copied.';
export const COPY_FAILED_TEXT = 'Could not copy to the clipboard. Try again.';
export const OUTPUT_LIMIT_LABEL = 'Output limit';
export const RUN_PIPELINE_TEXT = 'Run pipeline';
export const AGGREGATION_HELP =
  'Ctrl/Command+Enter runs the full pipeline. Output is read-only. The output limit applies after the executed stages; grouping and totals use all input documents. Runs have a five-second server time limit.';
export const DISABLED_IN_SOURCE_TEXT =
  'Source includes enabled stages only. Disabled stage drafts are retained when returning to Stages.';
export const NO_STAGES_TEXT = 'Add a stage to start building.';
export const ENABLED_TEXT = 'Enabled';
export const MOVE_UP_TEXT = 'Move up';
export const MOVE_DOWN_TEXT = 'Move down';
export const DUPLICATE_TEXT = 'Duplicate stage';
export const REMOVE_TEXT = 'Remove stage';
export const PREVIEW_TEXT = 'Preview through this stage';
export const NO_SELECTION_TEXT = 'Select a stage to edit. Results appear below after Run.';
export const CONNECT_TEXT = 'Connect to run this pipeline.';
export const PIPELINE_SOURCE_LABEL = 'Pipeline source';
export const COMPARE_TEXT = 'Compare stage input/output';
export const STOP_COMPARISON_TEXT = 'Stop comparison';
export const CLEAR_COMPARISON_TEXT = 'Clear comparison';
export const COMPARISON_LABEL = 'Stage input/output comparison';
export const NO_TARGET_TEXT = 'Select an enabled stage in Stages mode to compare its input and output.';
export const COMPARED_SOURCE_TEXT = 'Compared stage source';
export const SHORTCUT_HINT =
  'Right-click a column, value or object property to add a filter, group, summary, sort, projection or unwind stage.';
export const PREPARING_TEXT = 'Preparing stage shortcut…';
export const prepareFailedText = (error: string) =>
  `Could not prepare this stage: ${error} Correct the pipeline source and try again.`;
export const SHORTCUT_SCOPE = 'pipeline results';
export const CHANGED_TEXT = 'Pipeline changed — showing results from the previous run. Run pipeline to refresh.';
export const EXPORT_LOADED_TEXT = 'Export loaded results…';
export const EXPORT_FULL_TEXT = 'Export full results…';
export const PIPELINE_RUN_SCOPE = 'Pipeline run';
export const PIPELINE_RESULTS_SCOPE = 'Pipeline results';
export const RETAINED_EMPTY_TEXT = 'The retained earlier run returned no documents.';
export const FAILED_EMPTY_TEXT = 'No documents were loaded before this run failed.';
export const EMPTY_RESULT_TEXT = 'The last executed pipeline returned no documents.';
export const LOADING_SUFFIX = ' · Loading…';
export const STOPPED_SUFFIX = ' · Stopped';
export const budgetSuffix = (budgetMib: number) => ` · Result size reached ${budgetMib} MB`;
export const statusLine = (run: Pick<QueryRun, 'aggregationLabel' | 'result' | 'loading' | 'status' | 'budgetMib'>) =>
  `${run.aggregationLabel ?? PIPELINE_RESULTS_SCOPE} · ${run.result?.documents.length ?? 0} documents loaded` +
  (run.loading ? LOADING_SUFFIX : '') +
  (run.status === 'stopped' ? STOPPED_SUFFIX : '') +
  (run.status === 'byte-limit' ? budgetSuffix(run.budgetMib) : '');

export const VALIDATION_DELAY_MS = 250;
export const SUGGESTION_DELAY_MS = 150;
