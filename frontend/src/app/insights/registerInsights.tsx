// Registers the schema and statistics dialogs with the frame's dialogs. Each
// is keyed by its request: a new request is a fresh dialog that inherits
// nothing, and every close clears the request.
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import { SchemaDialog } from './SchemaDialog';
import { StatisticsDialog } from './StatisticsDialog';

/** Answers the unregistration of both dialogs. */
export function registerInsights(model: WorkspaceModel, name: (id: string) => string): () => void {
  const schema = model.dialogs.register({
    name: 'schema',
    open: (target) => model.requestSchema(target),
    current: () => model.schemaRequest,
    clear: () => (model.schemaRequest = undefined),
    render: (target, close, hidden) => <SchemaDialog target={target} model={model} name={name} hidden={hidden()} onClose={close} />,
  });
  const statistics = model.dialogs.register({
    name: 'statistics',
    open: (target) => model.requestStatistics(target),
    current: () => model.statisticsRequest,
    clear: () => (model.statisticsRequest = undefined),
    render: (target, close, hidden) => (
      <StatisticsDialog target={target} model={model} name={name} hidden={hidden()} onClose={close} />
    ),
  });
  return () => {
    schema();
    statistics();
  };
}
