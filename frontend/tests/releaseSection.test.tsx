import { cleanup, render } from '@solidjs/testing-library';
import { createSignal } from 'solid-js';
import { afterEach, expect, it } from 'vitest';
import { InlineCode } from '../src/app/updates/ReleaseSection';

afterEach(cleanup);

it('shows the code parts of a text that changes while shown', () => {
  const [text, setText] = createSignal('Run `velnor` from the menu');
  const { container } = render(() => <InlineCode text={text()} />);
  const parts = () => [container.textContent, Array.from(container.querySelectorAll('code'), (code) => code.textContent)];
  expect(parts()).toEqual(['Run velnor from the menu', ['velnor']]);
  // "x" moves from a plain place to a code place, "y" the other way.
  setText('x`y`');
  expect(parts()).toEqual(['xy', ['y']]);
  setText('y`x`');
  expect(parts()).toEqual(['yx', ['x']]);
});
