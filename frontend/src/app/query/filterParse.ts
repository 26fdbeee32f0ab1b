// How a query tab's filter editor reads filter text: the back end parses it as
// a document edit (after the legacy UUID constructors take the user's order),
// so the page never decides itself what a filter means.
import type { CommandClient } from '../bridge';
import type { BsonValue } from '../values/bsonValue';
import { rewriteLegacyUuidCalls } from '../values/legacyUuid';

/** A `parse` for the filter editor; rejects with the back end's text. */
export function documentEditParser(client: CommandClient): (text: string) => Promise<BsonValue> {
  return (text) => client.call('parse_document_edit', { source: rewriteLegacyUuidCalls(text) });
}
