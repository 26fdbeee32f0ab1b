// The stage drafts of an aggregation tab and its editor mode. Every change of
// the drafts rewrites the pipeline through the model, which stops the tab's
// run; switching from the source to the stages parses the text first.
import { createSignal, onCleanup, type Accessor } from 'solid-js';
import type { CommandClient } from '../bridge';
import { failureText } from '../protection/rules';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import type { AggregationDraft, StoredTab } from '../workspace/storedWorkspace';
import { parseAggregationSource, pipelineSourceOf, restoreDisabled, stageDraftsOf } from './aggregationTab';
import { newStageId, type StageRecord } from './stageCatalog';

export interface StageDraftsSource {
  client: CommandClient;
  model: WorkspaceModel;
  owner: string;
  tab: StoredTab;
  draft: Accessor<AggregationDraft>;
  source: Accessor<string>;
  /** Shows why the source could not become stages. */
  setParseError: (text: string) => void;
}

export type StageDrafts = ReturnType<typeof createStageDrafts>;

export function createStageDrafts(from: StageDraftsSource) {
  const { client, model, owner, tab, draft, source } = from;
  const mode = () => draft().mode;
  const stages = () => draft().stages;
  const selectedId = () => draft().selected;
  const selected = () => stages().find((stage) => stage.id === selectedId());
  const selectedIndex = () => stages().findIndex((stage) => stage.id === selectedId());

  const setDrafts = (next: StageRecord[], selection: string | undefined) => {
    const aggregation: AggregationDraft = { mode: 'stages', stages: next };
    if (selection !== undefined && next.some((stage) => stage.id === selection)) aggregation.selected = selection;
    model.edit(owner, tab, { aggregation, filter: pipelineSourceOf(next) });
  };
  const select = (id: string) => {
    if (!tab.aggregation || tab.aggregation.selected === id) return;
    tab.aggregation = { ...tab.aggregation, selected: id };
    model.changed(true, { tab: tab.id });
  };
  const setMode = (next: 'source' | 'stages') => {
    tab.aggregation = { ...draft(), mode: next };
    model.changed(true, { tab: tab.id });
  };
  const updateSelected = (change: Partial<StageRecord>) => {
    const id = selectedId();
    if (id !== undefined) updateStage(id, change);
  };
  /** Changes the draft `id` (an editor's text may arrive after another draft was selected). */
  const updateStage = (id: string, change: Partial<StageRecord>) => {
    const index = stages().findIndex((stage) => stage.id === id);
    if (index < 0) return;
    const next = stages().map((stage, at) => (at === index ? { ...stage, ...change } : stage));
    setDrafts(next, selectedId());
  };
  const move = (by: -1 | 1) => {
    const index = selectedIndex();
    const to = index + by;
    if (index < 0 || to < 0 || to >= stages().length) return;
    const next = [...stages()];
    [next[index], next[to]] = [next[to], next[index]];
    setDrafts(next, selectedId());
  };
  const duplicate = () => {
    const index = selectedIndex();
    if (index < 0) return;
    const copy = { ...stages()[index], id: newStageId() };
    const next = [...stages()];
    next.splice(index + 1, 0, copy);
    setDrafts(next, copy.id);
  };
  const remove = () => {
    const index = selectedIndex();
    if (index < 0) return;
    const next = stages().filter((_, at) => at !== index);
    setDrafts(next, next[0]?.id);
  };
  const addStage = (text: string) => {
    const stage = { id: newStageId(), source: text, enabled: true };
    setDrafts([...stages(), stage], stage.id);
  };

  // ---------------------------------------------------------- mode switch
  const [switching, setSwitching] = createSignal(false);
  let switchAttempt = 0;
  onCleanup(() => switchAttempt++);
  const toSource = () => {
    switchAttempt++;
    setSwitching(false);
    if (mode() !== 'source') setMode('source');
  };
  const toStages = async () => {
    if (mode() === 'stages' || switching()) return;
    const text = source();
    const previous = stages();
    if (text === pipelineSourceOf(previous)) {
      setMode('stages');
      return;
    }
    const attempt = ++switchAttempt;
    setSwitching(true);
    try {
      const parsed = await parseAggregationSource(client, text);
      if (attempt !== switchAttempt || source() !== text) return;
      const next = restoreDisabled(stageDraftsOf(parsed), previous);
      const first = next[0]?.id;
      const aggregation: AggregationDraft = { mode: 'stages', stages: next };
      if (first !== undefined) aggregation.selected = first;
      model.edit(owner, tab, { aggregation, filter: pipelineSourceOf(next) });
    } catch (error) {
      if (attempt !== switchAttempt) return;
      from.setParseError(failureText(error));
    } finally {
      if (attempt === switchAttempt) setSwitching(false);
    }
  };
  const editSource = (text: string) => {
    switchAttempt++;
    setSwitching(false);
    model.edit(owner, tab, { filter: text });
  };

  return {
    mode,
    stages,
    selectedId,
    selected,
    selectedIndex,
    setDrafts,
    select,
    updateSelected,
    updateStage,
    move,
    duplicate,
    remove,
    addStage,
    switching,
    toSource,
    toStages,
    editSource,
  };
}
