// The workspace's road to the query commands. Every filter, sort and
// projection leaves the page through the legacy-UUID rewrite; the rewrite is
// idempotent, so definitions already rewritten by `tabQuery` pass unchanged.
// Failures reach the caller as the back end gave them.
import type { CommandArgs, CommandClient } from '../bridge';
import type { QueryBatch, QueryCount, QueryDefinition } from '../commandTypes';
import { rewriteLegacyUuidCalls } from '../values/legacyUuid';

export type StartArgs = CommandArgs<'start_query'>;
export type CountArgs = CommandArgs<'count_query'>;

export interface QueryApi {
  start(args: StartArgs): Promise<QueryBatch>;
  next(queryId: string): Promise<QueryBatch>;
  cancel(queryId: string): Promise<null>;
  /** Absent where drafts cannot be compared: an edited query is then simply "changed". */
  equivalent?(original: QueryDefinition, current: QueryDefinition): Promise<boolean>;
  count(args: CountArgs): Promise<QueryCount>;
}

function rewritten(definition: QueryDefinition): QueryDefinition {
  return {
    filter: rewriteLegacyUuidCalls(definition.filter),
    sort: rewriteLegacyUuidCalls(definition.sort),
    projection: rewriteLegacyUuidCalls(definition.projection),
    limit: definition.limit,
  };
}

export function createQueryApi(client: CommandClient): QueryApi {
  return {
    start: (args) =>
      client.call('start_query', {
        ...args,
        filter: rewriteLegacyUuidCalls(args.filter),
        sort: rewriteLegacyUuidCalls(args.sort),
        projection: rewriteLegacyUuidCalls(args.projection),
      }),
    next: (queryId) => client.call('next_query_batch', { queryId }),
    cancel: (queryId) => client.call('cancel_query', { queryId }),
    equivalent: (original, current) =>
      client.call('equivalent_queries', { original: rewritten(original), current: rewritten(current) }),
    count: (args) => client.call('count_query', { ...args, filter: rewriteLegacyUuidCalls(args.filter) }),
  };
}
