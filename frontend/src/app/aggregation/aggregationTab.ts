// What the aggregation tab computes from its drafts, apart from drawing them:
// the pipeline text of the drafts, how far a preview or a comparison runs,
// the copied shell command, the comparison's labels, and the fields the
// stages before the selected one are likely to produce.
import type { CommandClient } from '../bridge';
import type { FieldCatalogue } from '../workspace/fieldCatalogue';
import type { BsonValue } from '../values/bsonValue';
import {
  joinEnabledStages,
  parseAggregation,
  restoreDisabledStages,
  stageName,
  stagesFromParsed,
  type StageRecord,
} from './stageCatalog';
import { counted, pluralOf } from '../kit/counted';

export const pipelineSourceOf = joinEnabledStages;
export const stageDraftsOf = stagesFromParsed;
export const stageNameOf = stageName;
export const restoreDisabled = restoreDisabledStages;
export const parseAggregationSource = (client: CommandClient, source: string) => parseAggregation(client, source);

/** The aggregate call a shell runs for the same pipeline. */
export function aggregateCommandText(database: string, collection: string, source: string): string {
  return `db.getSiblingDB(${JSON.stringify(database)}).getCollection(${JSON.stringify(collection)}).aggregate(${source})`;
}

/**
 * The number of enabled drafts from the first up to and including `id`, or
 * nothing when `id` names no enabled draft.
 */
export function enabledThrough(stages: readonly StageRecord[], id: string | undefined): number | undefined {
  const index = stages.findIndex((stage) => stage.id === id);
  if (index < 0 || !stages[index].enabled) return undefined;
  return stages.slice(0, index + 1).filter((stage) => stage.enabled).length;
}

const stagesWord = (count: number) => pluralOf(count, 'stage');

export const INPUT_LABEL = 'Input';
export const OUTPUT_LABEL = 'Output';
export const FIRST_INPUT_DETAIL = 'Before the first enabled stage · collection/view documents';

export function inputDetail(through: number): string {
  const before = through - 1;
  return through <= 1 ? FIRST_INPUT_DETAIL : `After ${before} enabled ${stagesWord(before)} · before the selected stage`;
}

export const outputDetail = (through: number) => `After ${through} enabled ${stagesWord(through)} · including the selected stage`;

export const documentCountText = (count: number) => `${counted(count, 'document')} loaded · `;

export const comparisonHeading = (position: number, name: string, database: string, collection: string) =>
  `Stage ${position}: ${name} · ${database}.${collection}`;

export const comparisonNotice = (limit: number, budgetMib: number) =>
  `Two independent reads, not a row-by-row diff or a shared database snapshot. Data and ordering can differ between reads. Each side loads up to ${limit} documents with a ${budgetMib} MiB result budget. Output processes its full upstream input, not the capped Input preview.`;

// ------------------------------------------------------------ field suggestions

export interface FieldSuggestions {
  fields: string[][];
  uncertain: boolean;
}

const key = (path: readonly string[]) => path.join('.');

function objectFields(value: BsonValue | undefined): { name: string; value: BsonValue }[] | undefined {
  return value?.type === 'object' ? value.fields : undefined;
}

function isExclusion(value: BsonValue): boolean {
  if (value.type === 'boolean') return !value.value;
  if (value.type === 'int32' || value.type === 'double') return value.value === 0;
  if (value.type === 'long' || value.type === 'decimal128') return Number(value.value) === 0;
  return false;
}

/**
 * The fields the documents have after the parsed stages, starting from the
 * collection's known fields. Stages whose output cannot be told from their
 * text (a new root, a stage this list does not know) make the rest uncertain.
 */
export function stageFieldSuggestions(known: FieldCatalogue, stages: readonly BsonValue[]): FieldSuggestions {
  let fields = new Map<string, string[]>(known.map((entry) => [key(entry.path), [...entry.path]]));
  let uncertain = false;
  const add = (path: string[]) => fields.set(key(path), path);
  const drop = (path: string[]) => {
    const prefix = key(path);
    for (const name of [...fields.keys()]) if (name === prefix || name.startsWith(`${prefix}.`)) fields.delete(name);
  };
  for (const stage of stages) {
    const [operator] = objectFields(stage) ?? [];
    if (!operator) continue;
    const body = objectFields(operator.value);
    switch (operator.name) {
      case '$match':
      case '$sort':
      case '$limit':
      case '$skip':
      case '$sample':
      case '$unwind':
        break;
      case '$addFields':
      case '$set':
        for (const field of body ?? []) add(field.name.split('.'));
        break;
      case '$unset': {
        const names = operator.value.type === 'array' ? operator.value.values : [operator.value];
        for (const name of names) if (name.type === 'string') drop(name.value.split('.'));
        break;
      }
      case '$project': {
        const entries = body ?? [];
        const excluding = entries.filter((field) => field.name !== '_id').every((field) => isExclusion(field.value));
        if (excluding && entries.some((field) => field.name !== '_id')) {
          for (const field of entries) drop(field.name.split('.'));
        } else {
          const next = new Map<string, string[]>();
          const idExcluded = entries.some((field) => field.name === '_id' && isExclusion(field.value));
          if (!idExcluded) next.set('_id', ['_id']);
          for (const field of entries) {
            if (isExclusion(field.value)) continue;
            const path = field.name.split('.');
            next.set(key(path), path);
            for (const [name, known] of fields) if (name.startsWith(`${key(path)}.`)) next.set(name, known);
          }
          fields = next;
        }
        break;
      }
      case '$group':
        fields = new Map([['_id', ['_id']]]);
        for (const field of body ?? []) if (field.name !== '_id') add([field.name]);
        break;
      case '$count':
        fields = new Map();
        if (operator.value.type === 'string') add([operator.value.value]);
        break;
      case '$lookup':
      case '$graphLookup': {
        const as = body?.find((field) => field.name === 'as')?.value;
        if (as?.type === 'string') add(as.value.split('.'));
        break;
      }
      default:
        uncertain = true;
    }
  }
  return { fields: [...fields.values()], uncertain };
}
