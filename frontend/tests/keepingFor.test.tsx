import { cleanup, render } from '@solidjs/testing-library';
import { createContext, createSignal, onCleanup, useContext } from 'solid-js';
import { afterEach, describe, expect, it } from 'vitest';
import { KeepingFor } from '../src/app/kit/KeepingFor';

afterEach(cleanup);

const Label = createContext('no context');

/** A list under a context, counting how often each row is built and disposed. */
function setUp(first: string[], firstGeneration = 1) {
  const [items, setItems] = createSignal(first);
  const [generation, setGeneration] = createSignal(firstGeneration);
  const built: string[] = [];
  const disposed: string[] = [];
  const result = render(() => (
    <Label.Provider value="in context">
      <ul>
        <KeepingFor each={items()} keepUntil={generation()}>
          {(item) => {
            built.push(item);
            onCleanup(() => disposed.push(item));
            return <li data-context={useContext(Label)}>{item}</li>;
          }}
        </KeepingFor>
      </ul>
    </Label.Provider>
  ));
  const rows = () => [...result.container.querySelectorAll('li')];
  const texts = () => rows().map((row) => row.textContent);
  return { setItems, setGeneration, built, disposed, rows, texts, unmount: result.unmount };
}

describe('KeepingFor', () => {
  it('shows the items in order, and a row that comes back at the next change is the same node, not built again', () => {
    const list = setUp(['a', 'b', 'c', 'd']);
    const [a, b, c, d] = list.rows();
    list.setItems(['b', 'd']);
    expect(list.texts()).toEqual(['b', 'd']);
    expect(list.disposed).toEqual([]);
    list.setItems(['d', 'a', 'b', 'c', 'e']);
    expect(list.texts()).toEqual(['d', 'a', 'b', 'c', 'e']);
    expect(list.rows()).toEqual([d, a, b, c, expect.anything()]);
    expect(list.built).toEqual(['a', 'b', 'c', 'd', 'e']);
    expect(list.rows().every((row) => row.dataset.context === 'in context')).toBe(true);
  });

  it.each([
    {
      name: 'a row out of the list for a second change goes',
      steps: (list: ReturnType<typeof setUp>) => {
        list.setItems(['a']);
        list.setItems(['a', 'b']);
      },
      shown: ['a', 'b'],
      disposed: ['c'],
    },
    {
      name: 'a new generation drops the kept rows at once, not the shown ones',
      steps: (list: ReturnType<typeof setUp>) => {
        list.setItems(['a']);
        list.setGeneration(2);
      },
      shown: ['a'],
      disposed: ['b', 'c'],
    },
  ])('$name', ({ steps, shown, disposed }) => {
    const list = setUp(['a', 'b', 'c']);
    const [a] = list.rows();
    steps(list);
    expect(list.texts()).toEqual(shown);
    expect(list.rows()[0]).toBe(a);
    expect([...list.disposed].sort()).toEqual(disposed);
  });

  it('disposes every row, kept or shown, with the list', () => {
    const list = setUp(['a', 'b', 'c']);
    list.setItems(['b']);
    list.unmount();
    expect([...list.disposed].sort()).toEqual(['a', 'b', 'c']);
  });
});
