// The editor's modes and form against a stand-in transport that answers
// parse_aggregation from a table (the real back end's answers are checked in
// the web view); each answer can be held to test late replies.
import { cleanup, fireEvent, render, screen, waitFor } from '@solidjs/testing-library';
import { createSignal, Show } from 'solid-js';
import { afterEach, describe, expect, it } from 'vitest';
import { CommandError, createClient } from '../src/app/bridge';
import { ClientContext } from '../src/app/clientContext';
import { VisualStageEditor } from '../src/app/aggregation/VisualStageEditor';
import { joinEnabledStages, stagesFromText, type StageRecord } from '../src/app/aggregation/stageCatalog';
import type { BsonValue } from '../src/app/values/bsonValue';

afterEach(cleanup);

const obj = (...fields: [string, BsonValue][]): BsonValue => ({
  type: 'object',
  fields: fields.map(([name, value]) => ({ name, value })),
});
const str = (value: string): BsonValue => ({ type: 'string', value });
const int = (value: number): BsonValue => ({ type: 'int32', value });

const answers: Record<string, BsonValue[] | string> = {
  '[{ $unwind: "$items" }]': [obj(['$unwind', str('$items')])],
  '[{ $group: { _id: "$city", n: { $sum: 1 } } }]': [obj(['$group', obj(['_id', str('$city')], ['n', obj(['$sum', int(1)])])])],
  '[{ $limit: 1 }, { $skip: 1 }]': [obj(['$limit', int(1)]), obj(['$skip', int(1)])],
  '[{ $limit: }]': 'Error: stage 1 is not valid',
};

function setup(initial: string, hold = false) {
  const calls: string[] = [];
  const held: (() => void)[] = [];
  const client = createClient(async (command, args) => {
    const source = (args as { source: string }).source;
    calls.push(source);
    if (hold) await new Promise<void>((resolve) => held.push(resolve));
    const answer = answers[source];
    if (typeof answer === 'string') throw new CommandError(answer);
    return answer ?? [];
  });
  const [source, setSource] = createSignal(initial);
  const [shown, setShown] = createSignal(true);
  const changes: string[] = [];
  const valid: boolean[] = [];
  render(() => (
    <ClientContext.Provider value={client}>
      <Show when={shown()}>
        <VisualStageEditor
          source={source()}
          onChange={(text) => {
            changes.push(text);
            setSource(text);
          }}
          onValid={(value) => valid.push(value)}
        />
      </Show>
    </ClientContext.Provider>
  ));
  const openForm = () => fireEvent.click(screen.getByRole('button', { name: 'Visual form' }));
  const form = () => document.querySelector('.visual-stage-form');
  return { calls, held, setSource, setShown, changes, valid, openForm, form };
}

describe('VisualStageEditor', () => {
  it('keeps a plain $unwind path until the option is touched, then writes it even when false', async () => {
    const { openForm, form, changes } = setup('{ $unwind: "$items" }');
    openForm();
    await waitFor(() => expect(form()).toBeTruthy());
    const box = screen.getByRole('checkbox', { name: 'Keep null, missing and empty arrays' });
    fireEvent.change(box, { target: { checked: true } });
    fireEvent.change(box, { target: { checked: false } });
    expect(changes).toEqual([
      '{ $unwind: { path: "$items", preserveNullAndEmptyArrays: true } }',
      '{ $unwind: { path: "$items", preserveNullAndEmptyArrays: false } }',
    ]);
  });

  it('turns an accumulator into a full expression without losing it', async () => {
    const { openForm, form, changes } = setup('{ $group: { _id: "$city", n: { $sum: 1 } } }');
    openForm();
    await waitFor(() => expect(form()).toBeTruthy());
    fireEvent.change(screen.getByRole('combobox', { name: 'Accumulator' }), { target: { value: 'expression' } });
    expect(changes.at(-1)).toBe('{ $group: {\n  "_id": "$city",\n  "n": { $sum: 1 }\n} }');
    expect((screen.getAllByRole('combobox', { name: 'BSON expression' })[1] as HTMLInputElement).value).toBe('{ $sum: 1 }');
    expect((screen.getByRole('button', { name: 'Remove stage field 1' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    ['{ $limit: 1 }, { $skip: 1 }', 'Select a single stage to edit visually. Your source has not been changed.'],
    ['{ $limit: }', 'stage 1 is not valid Your source has not been changed.'],
  ])('refuses %s without touching the source', async (source, message) => {
    const { openForm, changes } = setup(source);
    openForm();
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe(message));
    expect(changes).toEqual([]);
    expect(screen.getByRole('button', { name: 'Stage source' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('ignores a late answer after Stage source, and goes back to source on an outside change', async () => {
    const { openForm, form, held, calls, setSource } = setup('{ $unwind: "$items" }', true);
    openForm();
    expect(screen.getByRole('button', { name: 'Opening form…' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Stage source' }));
    held.shift()?.();
    // A task queued now runs after every promise reaction of the late answer: it has been handled.
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(form()).toBeNull();
    openForm();
    await waitFor(() => expect(held.length).toBe(1));
    held.shift()?.();
    await waitFor(() => expect(form()).toBeTruthy());
    expect(calls).toEqual(['[{ $unwind: "$items" }]', '[{ $unwind: "$items" }]']);
    setSource('{ $unwind: "$tags" }');
    await waitFor(() => expect(form()).toBeNull());
  });

  it('reports validity from the form and valid once more when removed', async () => {
    const { openForm, form, valid, setShown } = setup('{ $unwind: "$items" }');
    openForm();
    await waitFor(() => expect(form()).toBeTruthy());
    fireEvent.input(screen.getByRole('combobox', { name: 'Array field path' }), { target: { value: 'items' } });
    expect(screen.getByRole('alert').textContent).toBe('Choose an array field path beginning with $.');
    expect(valid.at(-1)).toBe(false);
    setShown(false);
    expect(valid.at(-1)).toBe(true);
  });
});

describe('switching pipeline text to stages', () => {
  const stage = (id: string, source: string, enabled = true): StageRecord => ({ id, source, enabled });

  it('puts the disabled stage back at its position and selects the first stage', async () => {
    const client = createClient(async () => [obj(['$limit', int(1)]), obj(['$skip', int(2)])]);
    const previous = [stage('a', '{ $limit: 1 }'), stage('d', '{ $sort: { a: 1 } }', false), stage('b', '{ $skip: 1 }')];
    const { stages, selected, parsed } = await stagesFromText(client, '[{ $limit: 1 }, { $skip: 2 }]', previous);
    expect(parsed).toBe(true);
    expect(stages.map((s) => [s.source, s.enabled])).toEqual([
      ['{\n  "$limit": 1\n}', true],
      ['{ $sort: { a: 1 } }', false],
      ['{\n  "$skip": 2\n}', true],
    ]);
    expect(selected).toBe(stages[0].id);
  });

  it('switches without parsing when the text is the joined list', async () => {
    const calls: string[] = [];
    const client = createClient(async (command) => (calls.push(command), []));
    const previous = [stage('a', '{ $limit: 1 }'), stage('d', '{ $sort: { a: 1 } }', false)];
    const result = await stagesFromText(client, joinEnabledStages(previous), previous);
    expect(result).toEqual({ stages: previous, selected: undefined, parsed: false });
    expect(calls).toEqual([]);
  });

  it('passes the back end text on unchanged', async () => {
    const client = createClient(async (command) => {
      throw new CommandError(`stage 1 must contain exactly one operator (${command})`);
    });
    await expect(stagesFromText(client, '[{}]', [])).rejects.toThrow('stage 1 must contain exactly one operator (parse_aggregation)');
  });
});
