import { describe, expect, it } from 'vitest';
import { bulkNotice, deletedNotice, insertedNotice, savedNotice } from '../src/app/frameNotices';
import type { BsonObject } from '../src/app/values/bsonValue';
import type { BulkOperation, DocumentDeletion, DocumentDraft } from '../src/app/editing/documentEditTexts';
import type { DocumentInsertion } from '../src/app/editing/documentEdits';

const name = (id: string) => (id === 'c1' ? 'Production' : id);
const withId = (id: BsonObject['fields'][number]['value'] | undefined): BsonObject => ({
  type: 'object',
  fields: id === undefined ? [] : [{ name: '_id', value: id }],
});
const target = { id: 'c1', database: 'shop', collection: 'orders', key: 'doc-key' };

describe('notices of the workspace model', () => {
  it('names the saved or deleted document by its _id, cut to 100 characters, and keys it', () => {
    const long = 'x'.repeat(150);
    const cases: Array<[BsonObject, string]> = [
      [withId({ type: 'int32', value: 7 }), 'Production / shop.orders · _id 7'],
      [withId({ type: 'string', value: long }), `Production / shop.orders · _id ${`"${long}"`.slice(0, 100)}`],
      [withId(undefined), 'Production / shop.orders · _id '],
    ];
    for (const [original, detail] of cases) {
      const draft = { ...target, original, replacement: original, status: 'saving', targetRevision: 0 } as DocumentDraft;
      expect(savedNotice(draft, name)).toEqual({ key: 'doc-key', message: 'Document saved successfully.', detail });
      const deletion = { ...target, original, status: 'deleted', targetRevision: 0, generation: 0, sequence: 0 } as DocumentDeletion;
      expect(deletedNotice(deletion, name)).toEqual({ key: 'doc-key', message: 'Document deleted successfully.', detail });
    }
  });

  it('tells an insert without a key, under the connection id when no saved connection has it', () => {
    const insertion = { ...target, id: 'gone' } as unknown as DocumentInsertion;
    expect(insertedNotice(insertion, name)).toEqual({
      message: 'Document inserted successfully.',
      detail: 'gone / shop.orders. Rerun the query to refresh results.',
    });
  });

  it('tells only an applied bulk change, with its counts, change and scope', () => {
    const base = { id: 'c1', database: 'shop', collection: 'orders', path: ['price'], field: 'price' };
    const cases: Array<[Partial<BulkOperation>, string | undefined, string | undefined]> = [
      [
        { scope: 'query', result: { status: 'applied', matched: 3, modified: 2 } },
        'Updated 2 of 3 matched documents.',
        'Production / shop.orders · price · documents matching the query. Rerun queries to refresh.',
      ],
      [
        { scope: 'collection', name: 'cost', result: { status: 'applied', matched: 1, modified: 1 } },
        'Updated 1 of 1 matched document.',
        'Production / shop.orders · price renamed to cost · whole collection. Rerun queries to refresh.',
      ],
      [{ scope: 'query', result: { status: 'unknown' } }, undefined, undefined],
    ];
    for (const [change, message, detail] of cases) {
      const notice = bulkNotice({ ...base, ...change } as BulkOperation, name);
      expect(notice?.message).toBe(message);
      expect(notice?.detail).toBe(detail);
      if (notice) expect(notice.key).toBe('bulk:c1:shop.orders:price');
    }
  });
});
