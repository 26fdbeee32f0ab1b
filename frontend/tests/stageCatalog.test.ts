import { describe, expect, it } from 'vitest';
import {
  customStageFor,
  joinEnabledStages,
  parseServerVersion,
  pipelineStageCatalog,
  restoreDisabledStages,
  searchStageCatalog,
  stageExcerpt,
  stageName,
  stageOfferedFor,
  type StageRecord,
} from '../src/app/aggregation/stageCatalog';
import { dropSide, moveStage } from '../src/app/aggregation/PipelineOutline';

const entry = (name: string) => {
  const found = pipelineStageCatalog.find((candidate) => candidate.name === name);
  if (!found) throw new Error(`no ${name}`);
  return found;
};
const names = (version: string | undefined, query = '') => searchStageCatalog(version, query).map((e) => e.name);
const stage = (id: string, enabled = true): StageRecord => ({ id, source: `{ $match: { n: "${id}" } }`, enabled });

describe('stage catalogue', () => {
  it('holds 49 entries in name order with parsable versions and matching sources', () => {
    expect(pipelineStageCatalog).toHaveLength(49);
    const sorted = [...pipelineStageCatalog].map((e) => e.name).sort();
    expect(pipelineStageCatalog.map((e) => e.name)).toEqual(sorted);
    for (const e of pipelineStageCatalog) {
      expect(parseServerVersion(e.since), e.name).toBeDefined();
      expect(e.source.startsWith(`{ ${e.name}: `), e.name).toBe(true);
      expect(e.description.length, e.name).toBeGreaterThan(0);
    }
    expect(entry('$out')).toMatchObject({
      source: '{ $out: "collection" }',
      since: '2.6',
      unavailable: 'Writes documents; not runnable in read-only aggregation tabs.',
    });
    expect(entry('$vectorSearch')).toMatchObject({ since: '7.0.2', backport: '6.0.11' });
  });

  it.each([
    ['6.0.7-ent', [6, 0, 7]],
    ['7.0', [7, 0, 0]],
    ['8.0.4+build', [8, 0, 4]],
    ['v7.0', undefined],
    ['7', undefined],
    ['', undefined],
    [undefined, undefined],
    ['7.0.1.2', undefined],
  ])('parses server version %j', (text, expected) => {
    expect(parseServerVersion(text)).toEqual(expected);
  });

  it.each([
    ['$listSearchIndexes', '6.0.7-ent', true],
    ['$changeStreamSplitLargeEvent', '6.0.7-ent', false],
    ['$changeStreamSplitLargeEvent', '6.0.9', true],
    ['$vectorSearch', '6.0.10', false],
    ['$vectorSearch', '6.0.11', true],
    ['$vectorSearch', '6.0.12', true],
    ['$vectorSearch', '6.3.0', false],
    ['$vectorSearch', '7.0.1', false],
    ['$vectorSearch', '7.0.2', true],
    ['$vectorSearch', '8.0.0', true],
    ['$densify', '5.0.0', false],
    ['$densify', '5.1.0', true],
    ['$searchMeta', '4.4.8', false],
    ['$searchMeta', '4.4.9', true],
  ])('offers %s on %s: %s', (name, version, offered) => {
    expect(stageOfferedFor(entry(name), version)).toBe(offered);
  });

  it('offers every entry when the version does not parse, and searches every word', () => {
    for (const version of [undefined, 'x7.0', '7']) expect(names(version)).toHaveLength(49);
    expect(names(undefined, 'sample')).toEqual(['$listSampledQueries', '$sample']);
    expect(names(undefined, '  WRITE   collection ')).toEqual(['$out']);
    expect(names('5.0.0')).not.toContain('$densify');
    expect(names('5.0.0')).toContain('$out');
  });

  it.each([
    ['lookup', '$lookup'],
    ['$unwind', '$unwind'],
    ['unwind', '$unwind'],
    ['  my_stage2 ', '$my_stage2'],
    ['two words', '$custom'],
    ['$2stage', '$custom'],
    ['', '$custom'],
    ['$$x', '$custom'],
  ])('custom stage for %j is %s', (query, name) => {
    expect(customStageFor(query)).toEqual({ name, source: `{ ${name}: {} }` });
  });

  it.each([
    ['{ $match: {} }', '$match'],
    [' \n{ "$match": {} }', '$match'],
    ["{'$sort': {}}", '$sort'],
    ['{ "match": {} }', 'Stage'],
    ['$match', 'Stage'],
    ['', 'Stage'],
  ])('names %j as %s', (source, name) => {
    expect(stageName({ source })).toBe(name);
  });

  it('joins only enabled stages, also when none is', () => {
    const a = stage('A');
    const b = stage('B');
    expect(joinEnabledStages([a, b, stage('C', false)])).toBe(`[\n${a.source},\n${b.source}\n]`);
    expect(joinEnabledStages([stage('C', false)])).toBe('[\n\n]');
    expect(joinEnabledStages([])).toBe('[\n\n]');
  });

  it('puts disabled stages back at their former positions, at the end when the list is shorter', () => {
    const parsed = [stage('X'), stage('Y')];
    const restored = restoreDisabledStages(parsed, [stage('A'), stage('D', false), stage('B')]);
    expect(restored.map((s) => s.id)).toEqual(['X', 'D', 'Y']);
    const short = restoreDisabledStages([stage('X')], [stage('A'), stage('B'), stage('C'), stage('D', false)]);
    expect(short.map((s) => s.id)).toEqual(['X', 'D']);
  });

  it('shortens long excerpts and names empty stages', () => {
    const long = 'x'.repeat(200);
    expect(stageExcerpt(long)).toBe('x'.repeat(179) + '…');
    expect(stageExcerpt('x'.repeat(180))).toBe('x'.repeat(180));
    expect(stageExcerpt('  \n ')).toBe('Empty stage — select to edit');
    expect(stageExcerpt('  { $limit: 1 } ')).toBe('{ $limit: 1 }');
  });
});

describe('outline moves', () => {
  it.each([
    [10, 'before'],
    [29.9, 'before'],
    [30, 'after'],
    [49, 'after'],
  ])('pointer at %d of a row from 10 to 50 drops %s', (y, side) => {
    expect(dropSide(y, 10, 40)).toBe(side);
  });

  it('moves before or after the target; the lower half of the row above changes nothing', () => {
    const list = [stage('A'), stage('B'), stage('C')];
    const ids = (stages: StageRecord[]) => stages.map((s) => s.id).join('');
    expect(ids(moveStage(list, 'C', 'A', 'before'))).toBe('CAB');
    expect(ids(moveStage(list, 'A', 'C', 'after'))).toBe('BCA');
    expect(ids(moveStage(list, 'C', 'B', 'after'))).toBe('ABC');
    expect(ids(moveStage(list, 'B', 'B', 'before'))).toBe('ABC');
  });
});
