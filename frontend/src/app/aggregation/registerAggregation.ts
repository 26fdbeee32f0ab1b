// Aggregation tabs join the workspace when the application starts: they show
// the aggregation tab, and a failed read becomes the aggregation's own record.
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import { AggregationTab } from './AggregationTab';
import { normalizeAggregationFailure } from './failures';

export function registerAggregation(model: WorkspaceModel): void {
  model.readAggregationFailure = normalizeAggregationFailure;
  model.tabViews.register('aggregation', AggregationTab);
}
