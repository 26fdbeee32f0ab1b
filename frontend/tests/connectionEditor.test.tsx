import { cleanup, fireEvent, render, screen } from '@solidjs/testing-library';
import userEvent from '@testing-library/user-event';
import { createSignal } from 'solid-js';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ConnectionColorDot, ConnectionColorPicker } from '../src/app/connections/ConnectionColors';
import { ConnectionEditor } from '../src/app/connections/ConnectionEditor';
import {} from '../src/app/connections/connectionString';

afterEach(cleanup);

function mountEditor(initial: string, initialMode: 'uri' | 'fields' = 'uri') {
  const [uri, setUri] = createSignal(initial);
  const [reset, setReset] = createSignal(0);
  const sent: string[] = [];
  const validity: boolean[] = [];
  render(() => (
    <ConnectionEditor
      uri={uri()}
      reset={reset()}
      initialMode={initialMode}
      onValidity={(ok) => validity.push(ok)}
      onChange={(text) => {
        sent.push(text);
        setUri(text);
      }}
    />
  ));
  return { sent, validity, setUri, bump: () => setReset(reset() + 1), uri };
}

const selectedTab = () => screen.getByRole('tab', { selected: true }).textContent;
const alertText = () => document.querySelector('.connection-error')?.textContent ?? '';

describe('ConnectionEditor', () => {
  it('opens a socket string in connection-string mode and refuses Manual with its message', async () => {
    const user = userEvent.setup();
    const editor = mountEditor('mongodb://%2Ftmp%2Fmongodb.sock', 'fields');
    expect(selectedTab()).toBe('Connection string');
    expect(editor.validity.at(-1)).toBe(true);
    await user.click(screen.getByRole('tab', { name: 'Manual' }));
    expect(selectedTab()).toBe('Connection string');
    expect(alertText()).toBe('This host syntax is available in Connection string mode.');
    // Typing clears the message; the text still goes to the parent, which lets the back end decide.
    await user.type(screen.getByLabelText('MongoDB URI'), 'x');
    expect(alertText()).toBe('');
    expect(editor.sent.at(-1)).toBe('mongodb://%2Ftmp%2Fmongodb.sockx');
  });

  it('keeps the last valid text while a manual edit fails, and refuses to leave Manual then', async () => {
    const user = userEvent.setup();
    const editor = mountEditor('mongodb://h:27017/?appName=a', 'fields');
    expect(selectedTab()).toBe('Manual');
    await user.click(screen.getByRole('button', { name: 'Add option' }));
    expect(alertText()).toBe('Each connection option needs a name without spaces, & or =.');
    expect(editor.validity.at(-1)).toBe(false);
    expect(editor.sent).toEqual([]);
    await user.click(screen.getByRole('tab', { name: 'Connection string' }));
    expect(selectedTab()).toBe('Manual');
    const name = screen.getByLabelText('Option name 2');
    await user.type(name, 'w');
    expect(editor.sent).toEqual([]);
    fireEvent.change(name, { target: { value: 'w' } });
    await user.type(screen.getByLabelText('Option value 2'), '1');
    fireEvent.change(screen.getByLabelText('Option value 2'), { target: { value: '1' } });
    expect(alertText()).toBe('');
    expect(editor.sent.at(-1)).toBe('mongodb://h:27017/?appName=a&w=1');
  });

  it('re-reads the text only when it or the reset counter changes from outside, hiding both secrets again', async () => {
    const user = userEvent.setup();
    const editor = mountEditor('mongodb://u:p@h/', 'fields');
    const password = screen.getByLabelText('Password') as HTMLInputElement;
    await user.click(screen.getByRole('button', { name: 'Show password' }));
    expect(password.type).toBe('text');
    await user.type(screen.getByLabelText('Hostname 1'), '2');
    expect(editor.sent.at(-1)).toBe('mongodb://u:p@h2');
    // Its own text coming back did not re-read: the secret stays shown.
    expect((screen.getByLabelText('Password') as HTMLInputElement).type).toBe('text');
    editor.bump();
    await Promise.resolve();
    expect((screen.getByLabelText('Password') as HTMLInputElement).type).toBe('password');
    expect(screen.getByRole('button', { name: 'Show password' }).getAttribute('aria-pressed')).toBe('false');
    editor.setUri('mongodb://other/');
    await Promise.resolve();
    expect((screen.getByLabelText('Hostname 1') as HTMLInputElement).value).toBe('other');
  });

  it('keeps an unknown choice value and moves a dedicated option to the end', async () => {
    const user = userEvent.setup();
    const editor = mountEditor('mongodb://h/?readPreference=fastest&ssl=false&appName=x', 'fields');
    const readPreference = screen.getByLabelText('Read preference') as HTMLSelectElement;
    expect(readPreference.value).toBe('fastest');
    expect(Array.from(readPreference.options).map((option) => option.value)).toContain('fastest');
    await user.selectOptions(screen.getByLabelText('TLS'), 'true');
    expect(editor.sent.at(-1)).toBe('mongodb://h/?readPreference=fastest&appName=x&tls=true');
  });

  it('switches modes with the arrow, Home and End keys and keeps focus on the selected tab', async () => {
    const user = userEvent.setup();
    mountEditor('mongodb://h/');
    screen.getByRole('tab', { name: 'Connection string' }).focus();
    await user.keyboard('{ArrowRight}');
    expect(selectedTab()).toBe('Manual');
    expect(document.activeElement?.textContent).toBe('Manual');
    await user.keyboard('{Home}');
    expect(selectedTab()).toBe('Connection string');
    await user.keyboard('{End}');
    expect(selectedTab()).toBe('Manual');
    expect(screen.getByRole('tab', { name: 'Connection string' }).tabIndex).toBe(-1);
  });
});

describe('connection colours', () => {
  it.each(['red', '', '#12345', null])('renders no dot for %j', (color) => {
    const { container } = render(() => <ConnectionColorDot color={color} />);
    expect(container.innerHTML).toBe('');
  });

  it('renders a normalised dot with its tooltip', () => {
    const { container } = render(() => <ConnectionColorDot color="#A371DB" />);
    const dot = container.querySelector('.connection-color-dot') as HTMLElement;
    expect(dot.style.getPropertyValue('--connection-color')).toBe('#a371db');
    expect(dot.title).toBe('Connection colour #a371db');
    expect(dot.getAttribute('aria-hidden')).toBe('true');
  });

  it.each([
    [null, 'None', '#478de6', 'None'],
    ['#2f9d72', 'Green connection colour', '#2f9d72', 'Green'],
    ['#123456', undefined, '#123456', '#123456'],
    ['#2F9D72', undefined, '#2f9d72', '#2F9D72'],
  ])('value %j presses %s', (value, pressed, custom, label) => {
    render(() => <ConnectionColorPicker value={value} onChange={() => {}} />);
    const pressedButtons = screen.getAllByRole('button').filter((button) => button.getAttribute('aria-pressed') === 'true');
    expect(pressedButtons.map((button) => button.getAttribute('aria-label') ?? button.textContent)).toEqual(pressed ? [pressed] : []);
    expect((screen.getByLabelText('Custom connection colour') as HTMLInputElement).value).toBe(custom);
    expect(document.querySelector('.connection-color-picker p')!.textContent).toBe(
      `Selected: ${label}. This is a visual label; it does not change database permissions or write protection.`,
    );
  });

  it('reports every input event of the custom colour and ignores everything while disabled', async () => {
    const onChange = vi.fn();
    const [disabled, setDisabled] = createSignal(false);
    render(() => <ConnectionColorPicker value={null} disabled={disabled()} onChange={onChange} />);
    const custom = screen.getByLabelText('Custom connection colour');
    for (const color of ['#100000', '#200000', '#300000']) fireEvent.input(custom, { target: { value: color } });
    expect(onChange.mock.calls).toEqual([['#100000'], ['#200000'], ['#300000']]);
    const user = userEvent.setup();
    await user.click(screen.getByRole('button', { name: 'Red connection colour' }));
    expect(onChange).toHaveBeenLastCalledWith('#d95050');
    expect(screen.getByRole('button', { name: 'Red connection colour' }).title).toBe('Red (#d95050)');
    setDisabled(true);
    onChange.mockClear();
    await user.click(screen.getByRole('button', { name: 'Teal connection colour' }));
    await user.click(screen.getByRole('button', { name: 'None' }));
    expect(onChange).not.toHaveBeenCalled();
  });
});
