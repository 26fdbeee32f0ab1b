// Relations: "a member of the documents in one collection refers to documents
// in another". This is the one gate through which a list of relations enters
// the workspace, from local storage or from the relation editor. It copies
// only the members it knows, so nothing else from stored text is carried on.

export interface RelationDefinition {
  id: string;
  name: string;
  sourceDatabase: string;
  sourceCollection: string;
  /** Member path in the source documents; null stands for every element of an array. */
  sourcePath: (string | null)[];
  targetDatabase: string;
  targetCollection: string;
  targetField: string[];
  displayTemplate?: string;
}

export const MAXIMUM_RELATIONS = 500;
export const MAXIMUM_DISPLAY_TEMPLATE = 8192;

export const INVALID_RELATIONS_TEXT = 'Invalid relation definitions';
export const INVALID_RELATION_TEXT = 'Invalid relation definition';
export const INVALID_RELATION_TEXT_TEXT = 'Invalid relation text';
export const INVALID_TARGET_PATH_TEXT = 'Invalid relation target path';
export const INVALID_DISPLAY_PROPERTY_TEXT = 'Invalid relation display property';
export const INVALID_DISPLAY_TEMPLATE_TEXT = `Invalid relation display template (maximum ${MAXIMUM_DISPLAY_TEMPLATE} characters, without control characters)`;
export const DOTTED_PATH_TEXT = 'Enter an ordinary dotted target field, such as _id or customer.id, without $ or empty segments.';

import { isTemplateText, templateFromPath } from './valueSummary';

type Fields = Record<string, unknown>;

const isObject = (value: unknown): value is Fields => typeof value === 'object' && value !== null && !Array.isArray(value);

/** A member of the value itself, never one reached through its prototype. */
function own(value: Fields, name: string): unknown {
  return Object.prototype.hasOwnProperty.call(value, name) ? value[name] : undefined;
}

const isTextList = (value: unknown): value is string[] => Array.isArray(value) && value.every((item) => typeof item === 'string');

const utf8Length = (text: string) => new TextEncoder().encode(text).length;

export function validNamespace(database: string, collection: string): boolean {
  if (database === '' || utf8Length(database) > 63 || /[\s\0/\\."$]/u.test(database)) return false;
  if (collection.trim() === '' || /[\0$]/u.test(collection)) return false;
  return utf8Length(`${database}.${collection}`) <= 255;
}

function validSourcePath(path: unknown): boolean {
  if (!Array.isArray(path) || path.length < 1 || path.length > 32) return false;
  return path.every(
    (segment, index) =>
      (segment === null && index > 0) || (typeof segment === 'string' && segment.length <= 1024 && !segment.includes('\0')),
  );
}

/**
 * An ordinary dotted path: 1 to 32 segments, none empty, none beginning with
 * "$", no control characters, at most 1,024 characters.
 */
export function parseDottedPath(text: string): string[] {
  const trimmed = text.trim();
  const split = trimmed.split('.');
  if (
    trimmed.length > 1024 ||
    split.length < 1 ||
    split.length > 32 ||
    split.some((segment) => segment === '' || segment.startsWith('$') || /[\u0000-\u001f]/u.test(segment))
  )
    throw new Error(DOTTED_PATH_TEXT);
  return split;
}

/** Reads `segments` as an ordinary dotted path and asks that it gives back exactly itself. */
function checkDottedPath(segments: string[], mismatchText: string): void {
  const text = segments.join('.');
  if (text.length > 1024) throw new Error(DOTTED_PATH_TEXT);
  const split = parseDottedPath(text);
  if (split.length !== segments.length || split.some((segment, index) => segment !== segments[index])) throw new Error(mismatchText);
}

/** The checked and normalised list, or a thrown error with the first rule the list breaks. */
export function readRelationDefinitions(value: unknown): RelationDefinition[] {
  if (!Array.isArray(value) || value.length > MAXIMUM_RELATIONS) throw new Error(INVALID_RELATIONS_TEXT);
  const seen = new Set<string>();
  return value.map((entry: unknown) => {
    if (!isObject(entry)) throw new Error(INVALID_RELATION_TEXT);
    const texts = ['id', 'name', 'sourceDatabase', 'sourceCollection', 'targetDatabase', 'targetCollection'].map((name) =>
      own(entry, name),
    );
    if (!texts.every((text): text is string => typeof text === 'string')) throw new Error(INVALID_RELATION_TEXT_TEXT);
    const [id, name, sourceDatabase, sourceCollection, targetDatabase, targetCollection] = texts;
    const trimmedName = name.trim();
    const sourcePath = own(entry, 'sourcePath');
    const targetField = own(entry, 'targetField');
    if (
      id === '' ||
      seen.has(id) ||
      trimmedName === '' ||
      [...trimmedName].length > 100 ||
      !validSourcePath(sourcePath) ||
      !isTextList(targetField) ||
      !validNamespace(sourceDatabase, sourceCollection) ||
      !validNamespace(targetDatabase, targetCollection)
    )
      throw new Error(INVALID_RELATION_TEXT);
    seen.add(id);
    checkDottedPath(targetField, INVALID_TARGET_PATH_TEXT);
    const displayProperty = own(entry, 'displayProperty');
    if (displayProperty !== undefined) {
      if (!isTextList(displayProperty)) throw new Error(INVALID_DISPLAY_PROPERTY_TEXT);
      checkDottedPath(displayProperty, INVALID_DISPLAY_PROPERTY_TEXT);
    }
    const displayTemplate = own(entry, 'displayTemplate');
    if (displayTemplate !== undefined && !isTemplateText(displayTemplate, MAXIMUM_DISPLAY_TEMPLATE))
      throw new Error(INVALID_DISPLAY_TEMPLATE_TEXT);
    const template =
      displayTemplate !== undefined
        ? (displayTemplate as string)
        : displayProperty !== undefined
          ? templateFromPath(displayProperty as string[])
          : undefined;
    const relation: RelationDefinition = {
      id,
      name: trimmedName,
      sourceDatabase,
      sourceCollection,
      sourcePath: [...(sourcePath as (string | null)[])],
      targetDatabase,
      targetCollection,
      targetField: [...targetField],
    };
    if (template !== undefined && template.trim() !== '') relation.displayTemplate = template;
    return relation;
  });
}

/** The relation-list check under the name the workspace format uses for it. */
export const parseRelations = readRelationDefinitions;
