// Registers the schema and statistics dialogs with the frame's dialogs. Each
// keeps its open request here and is keyed by it: a new request is a fresh
// dialog that inherits nothing, and every close clears the request.
import { createSignal } from 'solid-js';
import type { CollectionTarget } from '../workspace/explorerRequests';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import { SchemaDialog } from './SchemaDialog';
import { StatisticsDialog } from './StatisticsDialog';

/** Answers the unregistration of both dialogs. */
export function registerInsights(model: WorkspaceModel, name: (id: string) => string): () => void {
  const [schemaTarget, setSchemaTarget] = createSignal<CollectionTarget>();
  const [statisticsTarget, setStatisticsTarget] = createSignal<CollectionTarget>();
  const schema = model.dialogs.register({
    name: 'schema',
    open: (target) => setSchemaTarget({ ...target }),
    current: schemaTarget,
    clear: () => setSchemaTarget(undefined),
    render: (target, close, hidden) => <SchemaDialog target={target} model={model} name={name} hidden={hidden()} onClose={close} />,
  });
  const statistics = model.dialogs.register({
    name: 'statistics',
    open: (target) => setStatisticsTarget({ ...target }),
    current: statisticsTarget,
    clear: () => setStatisticsTarget(undefined),
    render: (target, close, hidden) => (
      <StatisticsDialog target={target} model={model} name={name} hidden={hidden()} onClose={close} />
    ),
  });
  return () => {
    schema();
    statistics();
  };
}
