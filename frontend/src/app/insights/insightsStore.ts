// The state of the schema and statistics dialogs. Each dialog belongs to the
// connection session it was opened on: once that session is replaced or its
// generation moves (disconnect, reconnect, removal) the dialog is no longer
// current for good, and every reply that arrives later is dropped. Closing
// the dialog, or starting a newer run, drops the late reply as well.
import { createSignal } from 'solid-js';
import type { CollectionStatistics, SchemaAnalysis } from '../commandTypes';
import { createSessionBinding } from '../kit/sessionBinding';
import { failureText } from '../protection/rules';
import type { CollectionTarget } from '../workspace/explorerRequests';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import { validSampleSize } from './schemaTexts';

/** The model members the two dialogs use. */
export type InsightsModel = Pick<WorkspaceModel, 'session' | 'schemaApi' | 'statisticsApi' | 'changes'>;

const timeOfDay = () => new Date().toLocaleTimeString();

/** Runs of one schema dialog; must be created under the dialog's owner. */
export function createSchemaAnalysis(model: InsightsModel, target: CollectionTarget) {
  const binding = createSessionBinding(model, target.id, { errorText: failureText });
  const [result, setResult] = createSignal<SchemaAnalysis>();
  const [completed, setCompleted] = createSignal('');

  const run = async (sampleSize: number) => {
    if (binding.loading() || !validSampleSize(sampleSize)) return;
    await binding.read(() => model.schemaApi(target, sampleSize), {
      start: () => {
        setResult(undefined);
        setCompleted('');
      },
      value: (reply) => {
        setResult(reply);
        setCompleted(timeOfDay());
      },
    });
  };
  return { current: binding.current, busy: binding.loading, result, error: binding.error, completed, run };
}

/** Loads of one statistics dialog; must be created under the dialog's owner. */
export function createStatisticsReader(model: InsightsModel, target: CollectionTarget) {
  const binding = createSessionBinding(model, target.id, { errorText: failureText });
  const [result, setResult] = createSignal<CollectionStatistics>();
  const [updated, setUpdated] = createSignal('');

  // Refresh is off while a load runs: at most one is in flight.
  const load = async () => {
    if (binding.loading()) return;
    await binding.read(() => model.statisticsApi(target), {
      start: () => {
        setResult(undefined);
        setUpdated('');
      },
      value: (reply) => {
        setResult(reply);
        setUpdated(timeOfDay());
      },
    });
  };
  return { current: binding.current, loading: binding.loading, result, error: binding.error, updated, load };
}
