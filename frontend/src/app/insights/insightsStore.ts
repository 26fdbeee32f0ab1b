// The state of the schema and statistics dialogs. Each dialog belongs to the
// connection session it was opened on: once that session is replaced or its
// generation moves (disconnect, reconnect, removal) the dialog is no longer
// current for good, and every reply that arrives later is dropped. Closing
// the dialog, or starting a newer run, drops the late reply as well.
import { createMemo, createSignal, onCleanup } from 'solid-js';
import type { CollectionStatistics, SchemaAnalysis } from '../commandTypes';
import { failureText } from '../protection/rules';
import type { CollectionTarget } from '../workspace/explorerRequests';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import { validSampleSize } from './schemaTexts';

/** The model members the two dialogs use. */
export type InsightsModel = Pick<WorkspaceModel, 'session' | 'runtime' | 'schemaApi' | 'statisticsApi' | 'changes'>;

const timeOfDay = () => new Date().toLocaleTimeString();

/** Whether the target is still the session the dialog opened on: checked now, and as a memo re-read whenever `watch` (the connections' changes) says so. */
function targetWatch(model: InsightsModel, id: string, watch: () => unknown) {
  const session = model.session(id);
  const generation = session.generation;
  const isCurrent = () => model.runtime.get(id) === session && session.connected && session.generation === generation;
  const current = createMemo(() => (watch(), isCurrent()));
  return { isCurrent, current };
}

/** Runs of one schema dialog; must be created under the dialog's owner. */
export function createSchemaAnalysis(model: InsightsModel, target: CollectionTarget, watch: () => unknown) {
  const { isCurrent, current } = targetWatch(model, target.id, watch);
  const [busy, setBusy] = createSignal(false);
  const [result, setResult] = createSignal<SchemaAnalysis>();
  const [error, setError] = createSignal('');
  const [completed, setCompleted] = createSignal('');
  let runs = 0;
  let closed = false;
  onCleanup(() => {
    closed = true;
    runs += 1;
  });

  const run = async (sampleSize: number) => {
    if (busy() || !isCurrent() || !validSampleSize(sampleSize)) return;
    const mine = ++runs;
    setBusy(true);
    setError('');
    setResult(undefined);
    setCompleted('');
    const wanted = () => !closed && mine === runs && isCurrent();
    try {
      const reply = await model.schemaApi(target, sampleSize);
      if (wanted()) {
        setResult(reply);
        setCompleted(timeOfDay());
      }
    } catch (failure) {
      if (wanted()) setError(failureText(failure));
    } finally {
      if (!closed && mine === runs) setBusy(false);
    }
  };
  return { current, busy, result, error, completed, run };
}

/** Loads of one statistics dialog; must be created under the dialog's owner. */
export function createStatisticsReader(model: InsightsModel, target: CollectionTarget, watch: () => unknown) {
  const { isCurrent, current } = targetWatch(model, target.id, watch);
  const [loading, setLoading] = createSignal(false);
  const [result, setResult] = createSignal<CollectionStatistics>();
  const [error, setError] = createSignal('');
  const [updated, setUpdated] = createSignal('');
  let loads = 0;
  let closed = false;
  onCleanup(() => {
    closed = true;
    loads += 1;
  });

  const load = async () => {
    // Refresh is off while a load runs: at most one is in flight.
    if (loading() || !isCurrent()) return;
    const mine = ++loads;
    setLoading(true);
    setError('');
    setResult(undefined);
    setUpdated('');
    const wanted = () => !closed && mine === loads && isCurrent();
    try {
      const reply = await model.statisticsApi(target);
      if (wanted()) {
        setResult(reply);
        setUpdated(timeOfDay());
      }
    } catch (failure) {
      if (wanted()) setError(failureText(failure));
    } finally {
      if (!closed && mine === loads) setLoading(false);
    }
  };
  return { current, loading, result, error, updated, load };
}
