// Stage shortcuts from the results: a column's or a value's menu offers a
// filter, group, summary, sort, projection or unwind stage. Choosing one
// parses the pipeline as it stands and opens the shortcut dialog on it; the
// dialog's stage goes into the drafts where it applies.
import { createMemo, createSignal, onCleanup, type Accessor } from 'solid-js';
import type { CommandClient } from '../bridge';
import { failureText } from '../protection/rules';
import type { BsonValue } from '../values/bsonValue';
import type { QueryRun } from '../workspace/WorkspaceModel';
import type { AggregationDraft } from '../workspace/storedWorkspace';
import { parseAggregationSource, restoreDisabled, stageDraftsOf } from './aggregationTab';
import { SHORTCUT_SCOPE, prepareFailedText } from './aggregationTexts';
import { cellShortcutActions, collectShortcutFields, shortcutInsertionPosition, type ShortcutAction } from './cellShortcuts';
import { newStageId, type StageRecord } from './stageCatalog';
import type { ShortcutDraft } from './StageShortcutDialog';

export interface StageShortcutsSource {
  client: CommandClient;
  run: () => QueryRun | undefined;
  source: Accessor<string>;
  draft: () => AggregationDraft;
  /** The tab's output limit and its connection's session generation, as they stand. */
  limit: () => number;
  generation: () => number;
  documents: () => readonly BsonValue[];
  setDrafts: (next: StageRecord[], selection: string | undefined) => void;
}

export function createStageShortcuts(from: StageShortcutsSource) {
  const { client, run, source, draft } = from;
  const stages = () => draft().stages;
  const [shortcut, setShortcut] = createSignal<ShortcutDraft>();
  const [preparing, setPreparing] = createSignal(false);
  const [prepareError, setPrepareError] = createSignal('');
  let prepareAttempt = 0;
  onCleanup(() => prepareAttempt++);
  const finished = () => {
    const current = run();
    return !!current?.result && !current.loading;
  };
  /** The shown results belong to the pipeline text and limit as they stand, and are no failure. */
  const resultsMatch = () => {
    const current = run();
    return (
      !!current?.executed &&
      current.error === undefined &&
      current.executed.filter === source() &&
      current.executed.limit === from.limit()
    );
  };
  const snapshot = () => JSON.stringify([source(), draft().stages, from.limit(), from.generation()]);
  const prepare = async (action: ShortcutAction, path: string[], value: BsonValue | undefined, focus: HTMLElement | undefined) => {
    const current = run();
    if (!current?.result || current.loading) return;
    const attempt = ++prepareAttempt;
    const taken = snapshot();
    const result = current.result;
    const matches = resultsMatch();
    const previewed = matches ? current.aggregationThrough : undefined;
    setPrepareError('');
    setPreparing(true);
    try {
      const records =
        draft().mode === 'stages'
          ? [...stages()]
          : restoreDisabled(stageDraftsOf(await parseAggregationSource(client, source())), stages());
      if (attempt !== prepareAttempt) return;
      const fields = collectShortcutFields(result.documents);
      if (!fields.some((field) => field.path.join('.') === path.join('.'))) fields.push({ path, types: value ? [value.type] : [] });
      setShortcut({
        action,
        path,
        value,
        stages: records,
        fields,
        insertion: matches ? shortcutInsertionPosition(records, previewed) : records.length,
        resultsChanged: !matches,
        scope: current.aggregationLabel ?? SHORTCUT_SCOPE,
        fresh: () => snapshot() === taken && run()?.result === result,
        focus,
      });
    } catch (error) {
      if (attempt === prepareAttempt) setPrepareError(prepareFailedText(failureText(error).replace(/^Error: /, '')));
    } finally {
      if (attempt === prepareAttempt) setPreparing(false);
    }
  };
  const shortcutRun = (focus: Element | null) => (action: ShortcutAction, path: string[], value: BsonValue | undefined) =>
    void prepare(action, path, value, focus instanceof HTMLElement ? focus : undefined);
  const catalogue = createMemo(() => collectShortcutFields(from.documents()));
  const columnActions = (field: string) =>
    finished() ? cellShortcutActions([field], undefined, true, catalogue(), shortcutRun(document.activeElement)) : [];
  const propertyActions = (path: string[] | undefined, value: BsonValue) =>
    finished() && path ? cellShortcutActions(path, value, false, catalogue(), shortcutRun(document.activeElement)) : [];
  const apply = (text: string, position: number) => {
    const chosen = shortcut();
    if (!chosen || !chosen.fresh()) return;
    const stage = { id: newStageId(), source: text, enabled: true };
    const next = [...chosen.stages];
    next.splice(position, 0, stage);
    setShortcut(undefined);
    from.setDrafts(next, stage.id);
  };
  return { shortcut, close: () => setShortcut(undefined), preparing, prepareError, columnActions, propertyActions, apply };
}
