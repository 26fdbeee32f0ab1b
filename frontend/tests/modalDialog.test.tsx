import { cleanup, fireEvent, render } from '@solidjs/testing-library';
import userEvent from '@testing-library/user-event';
import { createSignal, For, Show } from 'solid-js';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { focusableElements, isRendered } from '../src/app/kit/focus';
import { ModalDialog } from '../src/app/kit/ModalDialog';
import { Question } from '../src/app/kit/Question';
import { RemovalConfirm } from '../src/app/kit/RemovalConfirm';

afterEach(() => {
  cleanup();
  document.body.innerHTML = '';
});

// Lets the dialog's subtree watcher deliver its batch of changes.
const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

const active = () => document.activeElement as HTMLElement | null;
const dialogBox = (title: string) => document.querySelector<HTMLElement>(`[role="dialog"][aria-label="${title}"]`)!;

describe('focus helpers', () => {
  it('lists only reachable, rendered controls in document order', () => {
    document.body.innerHTML = `
      <div id="box">
        <a href="#x" id="link">link</a><a id="bare">no href</a>
        <input id="text"><input type="hidden" id="hidden-input"><input type="HIDDEN" id="hidden-upper">
        <button id="disabled" disabled>d</button>
        <fieldset disabled><button id="in-disabled-fieldset">f</button></fieldset>
        <button id="negative" tabindex="-1">n</button>
        <div tabindex="0" id="tabbable">t</div>
        <div contenteditable="true" id="editable">e</div>
        <section hidden><button id="in-hidden">h</button></section>
        <section inert><button id="in-inert">i</button></section>
        <section style="display:none"><button id="in-undisplayed">u</button></section>
        <section style="visibility:hidden"><button id="in-invisible">v</button></section>
        <details id="closed"><summary id="summary">s</summary><button id="in-closed">c</button></details>
        <details open><summary id="open-summary">o</summary><button id="in-open">p</button></details>
        <select id="select"></select><textarea id="area"></textarea>
      </div>`;
    const ids = focusableElements(document.getElementById('box')!).map((element) => element.id);
    expect(ids).toEqual(['link', 'text', 'tabbable', 'editable', 'summary', 'open-summary', 'in-open', 'select', 'area']);
    expect(isRendered(document.getElementById('closed')!)).toBe(true);
    expect(isRendered(document.getElementById('in-closed')!)).toBe(false);
  });
});

// The browser's Tab stops once in a radio group, at its checked radio (at the
// first it can reach when none is checked); the dialog's cycle must agree, or
// its wrap lands on a radio the browser would skip and its first stop is not
// the one the browser leaves the dialog from.
describe('radio groups in the Tab order', () => {
  const cases: { name: string; markup: string; stops: string[] }[] = [
    {
      name: 'a group with its last radio checked stops there only',
      markup: `<input id="text"><input type="radio" name="scope" id="one"><input type="radio" name="scope" id="two">
        <input type="radio" name="scope" id="three" checked><button id="go">Go</button>`,
      stops: ['text', 'three', 'go'],
    },
    {
      name: 'a group with none checked stops at its first radio',
      markup: `<input type="radio" name="scope" id="one"><input type="radio" name="scope" id="two"><button id="go">Go</button>`,
      stops: ['one', 'go'],
    },
    {
      name: 'a group with none checked and its first radio disabled stops at the next',
      markup: `<input type="radio" name="scope" id="one" disabled><input type="radio" name="scope" id="two">
        <input type="radio" name="scope" id="three">`,
      stops: ['two'],
    },
    {
      name: 'a group whose checked radio is disabled is passed over whole',
      markup: `<input type="radio" name="scope" id="one"><input type="radio" name="scope" id="two" checked disabled><button id="go">Go</button>`,
      stops: ['go'],
    },
    {
      name: 'a group whose checked radio is hidden is passed over whole',
      markup: `<input type="radio" name="scope" id="one"><span hidden><input type="radio" name="scope" id="two" checked></span>`,
      stops: [],
    },
    {
      name: 'two groups, each with its own stop',
      markup: `<input type="radio" name="a" id="a1"><input type="radio" name="a" id="a2" checked>
        <input type="radio" name="b" id="b1" checked><input type="radio" name="b" id="b2">`,
      stops: ['a2', 'b1'],
    },
    {
      name: 'the same name in two forms makes two groups',
      markup: `<form><input type="radio" name="x" id="f1" checked><input type="radio" name="x" id="f2"></form>
        <form><input type="radio" name="x" id="g1"><input type="radio" name="x" id="g2"></form>`,
      stops: ['f1', 'g1'],
    },
    {
      name: 'a group checked outside the container has no stop inside it',
      markup: `<input type="radio" name="outer" id="inner">`,
      stops: [],
    },
    {
      name: 'radios without a name each stand alone, checked or not',
      markup: `<input type="radio" id="lone1"><input type="radio" id="lone2" checked><input type="RADIO" id="lone3">`,
      stops: ['lone1', 'lone2', 'lone3'],
    },
    {
      name: 'ordinary fields and checkboxes keep every stop',
      markup: `<input id="text"><input type="checkbox" name="c" id="c1" checked><input type="checkbox" name="c" id="c2">
        <select id="pick"></select><textarea id="area"></textarea><button id="go">Go</button>`,
      stops: ['text', 'c1', 'c2', 'pick', 'area', 'go'],
    },
  ];
  for (const { name, markup, stops } of cases) {
    it(name, () => {
      document.body.innerHTML = `<input type="radio" name="outer" id="outside" checked><div id="box">${markup}</div>`;
      expect(focusableElements(document.getElementById('box')!).map((element) => element.id)).toEqual(stops);
    });
  }

  /**
   * A dialog over a page with controls of its own before and after it (the
   * status bar, the grid), holding a scope group with `checked` chosen (none
   * when undefined) and the query scope disabled when `queryOff`.
   */
  function ScopeDialog(props: { checked?: string; queryOff?: boolean }) {
    const [scope, setScope] = createSignal(props.checked);
    return (
      <>
        <button id="status-bar" type="button">
          Status
        </button>
        <ModalDialog title="Edit value" onClose={() => {}}>
          <fieldset>
            <legend>Apply to</legend>
            <For each={['document', 'query', 'collection']}>
              {(value) => (
                <label>
                  <input
                    type="radio"
                    name="bulk-scope"
                    id={value}
                    value={value}
                    checked={scope() === value}
                    disabled={value === 'query' && props.queryOff}
                    onChange={() => setScope(value)}
                  />
                  {value}
                </label>
              )}
            </For>
          </fieldset>
          <input id="value" />
          <button id="cancel" type="button">
            Cancel
          </button>
          <button id="update" type="button">
            Update documents…
          </button>
        </ModalDialog>
        <button id="grid" type="button">
          Grid
        </button>
        <output id="scope">{scope()}</output>
      </>
    );
  }
  const scopeShown = () => document.getElementById('scope')!.textContent;

  const cycles: { name: string; checked?: string; queryOff?: boolean; stop: string }[] = [
    { name: 'the wider scope chosen', checked: 'collection', queryOff: true, stop: 'collection' },
    { name: 'the query scope chosen', checked: 'query', stop: 'query' },
    { name: 'this document chosen', checked: 'document', stop: 'document' },
    { name: 'no scope chosen', stop: 'document' },
  ];
  for (const { name, checked, queryOff, stop } of cycles) {
    it(`keeps Tab and Shift+Tab inside, stopping once at the group, with ${name}`, async () => {
      const user = userEvent.setup();
      render(() => <ScopeDialog checked={checked} queryOff={queryOff} />);
      // It opens on the group's stop.
      expect(active()!.id).toBe(stop);
      const passed: string[] = [];
      for (let step = 0; step < 4; step++) {
        await user.tab();
        passed.push(active()!.id);
      }
      expect(passed).toEqual(['value', 'cancel', 'update', stop]);
      await user.tab({ shift: true });
      expect(active()!.id).toBe('update');
      await user.tab();
      expect(active()!.id).toBe(stop);
      // WebKitGTK's Shift+Tab, by its physical key.
      expect(fireEvent.keyDown(active()!, { key: 'Unidentified', code: 'Tab', shiftKey: true })).toBe(false);
      expect(active()!.id).toBe('update');
      await user.tab();
      // A space on the stop chooses it: the scope that was chosen stays.
      await user.keyboard(' ');
      expect(active()!.id).toBe(stop);
      expect(scopeShown()).toBe(checked ?? stop);
    });
  }

  it('treats a radio focused by a script as its group stop at both ends', async () => {
    const user = userEvent.setup();
    render(() => <ScopeDialog checked="collection" />);
    // Focused by a script, the unchecked first radio stands where the group does: first.
    document.getElementById('document')!.focus();
    await user.tab({ shift: true });
    expect(active()!.id).toBe('update');
    expect(scopeShown()).toBe('collection');
  });
});

describe('ModalDialog', () => {
  function Form(props: { onClose?: () => void }) {
    return (
      <ModalDialog title="Edit" onClose={props.onClose ?? (() => {})}>
        <input id="first" />
        <button id="middle" type="button">
          Middle
        </button>
        <button id="last" type="button">
          Last
        </button>
      </ModalDialog>
    );
  }

  it('renders its frame into a container of its own at the end of the body', () => {
    render(() => (
      <ModalDialog title="Big" class="write-protection-dialog" spacious onClose={() => {}}>
        <p>body</p>
      </ModalDialog>
    ));
    const box = dialogBox('Big');
    expect(box.parentElement!.className).toBe('dialog-backdrop');
    expect(box.parentElement!.parentElement!.parentElement).toBe(document.body);
    expect(box.getAttribute('tabindex')).toBe('-1');
    expect(box.className).toBe('document-edit-dialog write-protection-dialog document-editor-dialog');
    expect(box.firstElementChild!.outerHTML).toBe('<h2>Big</h2>');
  });

  it('opens on its first control and cycles Tab at both ends', async () => {
    const user = userEvent.setup();
    render(() => <Form />);
    expect(active()!.id).toBe('first');
    await user.tab();
    expect(active()!.id).toBe('middle');
    await user.tab();
    await user.tab();
    expect(active()!.id).toBe('first');
    await user.tab({ shift: true });
    expect(active()!.id).toBe('last');

    dialogBox('Edit').focus();
    await user.tab({ shift: true });
    expect(active()!.id).toBe('last');
    dialogBox('Edit').focus();
    await user.tab();
    expect(active()!.id).toBe('first');

    // WebKitGTK names Shift+Tab "Unidentified"; only the physical key says Tab.
    const backTab = fireEvent.keyDown(active()!, { key: 'Unidentified', code: 'Tab', shiftKey: true });
    expect(backTab).toBe(false);
    expect(active()!.id).toBe('last');
  });

  it('keeps focus on a box without controls', async () => {
    const user = userEvent.setup();
    render(() => (
      <ModalDialog title="Note" onClose={() => {}}>
        <p>Nothing to press.</p>
        <button type="button" disabled>
          Off
        </button>
      </ModalDialog>
    ));
    expect(active()).toBe(dialogBox('Note'));
    await user.tab();
    expect(active()).toBe(dialogBox('Note'));
    await user.tab({ shift: true });
    expect(active()).toBe(dialogBox('Note'));
  });

  it('hands Escape to its caller, keeps keys from the window and ignores the backdrop', async () => {
    const onClose = vi.fn();
    const shortcut = vi.fn();
    window.addEventListener('keydown', shortcut);
    render(() => <Form onClose={onClose} />);
    const escape = fireEvent.keyDown(active()!, { key: 'Escape' });
    expect(escape).toBe(false);
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(active()!, { key: 'ArrowRight', ctrlKey: true, altKey: true });
    expect(shortcut).not.toHaveBeenCalled();
    window.removeEventListener('keydown', shortcut);

    const focused = active();
    await userEvent.setup().click(dialogBox('Edit').parentElement!);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(active()).toBe(focused);
    expect(dialogBox('Edit')).toBeTruthy();
  });

  it('gives focus back on closing, and leaves it alone when the opener is gone', () => {
    const [open, setOpen] = createSignal(false);
    const [opener, setOpener] = createSignal(true);
    render(() => (
      <>
        <Show when={opener()}>
          <button id="opener" type="button">
            Open
          </button>
        </Show>
        <Show when={open()}>
          <Form onClose={() => setOpen(false)} />
        </Show>
      </>
    ));
    document.getElementById('opener')!.focus();
    setOpen(true);
    expect(active()!.id).toBe('first');
    fireEvent.keyDown(active()!, { key: 'Escape' });
    expect(dialogBox('Edit')).toBeNull();
    expect(active()!.id).toBe('opener');

    setOpen(true);
    setOpener(false);
    expect(() => setOpen(false)).not.toThrow();
    expect(active()).toBe(document.body);
  });

  it('repairs focus when the focused control is removed, disabled or hidden', async () => {
    const [shown, setShown] = createSignal(true);
    const [off, setOff] = createSignal(false);
    render(() => (
      <ModalDialog title="Repair" onClose={() => {}}>
        <Show when={shown()}>
          <button id="gone" type="button">
            Gone
          </button>
        </Show>
        <button id="b" type="button" disabled={off()}>
          B
        </button>
        <button id="c" type="button">
          C
        </button>
      </ModalDialog>
    ));
    expect(active()!.id).toBe('gone');
    setShown(false);
    await settle();
    expect(active()!.id).toBe('b');
    setOff(true);
    await settle();
    expect(active()!.id).toBe('c');
    document.getElementById('c')!.style.display = 'none';
    await settle();
    expect(active()).toBe(dialogBox('Repair'));
    setOff(false);
    await settle();
    expect(active()!.id).toBe('b');
  });

  it('moves its own first focus to a control that fills in above it, until the user acts', async () => {
    const user = userEvent.setup();
    const [loaded, setLoaded] = createSignal(false);
    const [more, setMore] = createSignal(false);
    render(() => (
      <ModalDialog title="Fills in" onClose={() => {}}>
        <button id="create" type="button" disabled={!loaded()}>
          Create
        </button>
        <Show when={more()}>
          <button id="more" type="button">
            More
          </button>
        </Show>
        <button id="close" type="button">
          Close
        </button>
      </ModalDialog>
    ));
    // Only Close can take the focus while the list is read; once it is, the first useful control has it.
    expect(active()!.id).toBe('close');
    setLoaded(true);
    await settle();
    expect(active()!.id).toBe('create');
    // After a key of the user's, what fills in leaves the focus alone.
    await user.tab();
    await user.tab({ shift: true });
    expect(active()!.id).toBe('create');
    (document.getElementById('close') as HTMLElement).focus();
    setMore(true);
    await settle();
    expect(active()!.id).toBe('close');
  });

  it('repairs near the control the user left: the one before a disabled action, not the top of the form', async () => {
    const user = userEvent.setup();
    const [busy, setBusy] = createSignal(false);
    render(() => (
      <ModalDialog title="Long form" onClose={() => {}}>
        <input id="filter" aria-label="Filter" />
        <input id="name" aria-label="Name" />
        <button id="cancel" type="button">
          Cancel
        </button>
        <button id="save" type="button" disabled={busy()}>
          Save
        </button>
      </ModalDialog>
    ));
    await user.click(document.getElementById('save')!);
    expect(active()!.id).toBe('save');
    setBusy(true);
    await settle();
    expect(active()!.id).toBe('cancel');
  });

  it('repairs focus only in the topmost dialog', async () => {
    const [lowerItem, setLowerItem] = createSignal(true);
    render(() => (
      <>
        <ModalDialog title="Lower" onClose={() => {}}>
          <Show when={lowerItem()}>
            <button id="lower-item" type="button">
              Item
            </button>
          </Show>
          <button id="lower-other" type="button">
            Other
          </button>
        </ModalDialog>
        <ModalDialog title="Upper" onClose={() => {}}>
          <p>Question?</p>
        </ModalDialog>
      </>
    ));
    expect(active()).toBe(dialogBox('Upper'));
    dialogBox('Upper').blur();
    expect(active()).toBe(document.body);
    setLowerItem(false);
    await settle();
    expect(active()).toBe(document.body);
  });

  it('takes no focus while hidden and none when shown again', async () => {
    const [hidden, setHidden] = createSignal(true);
    render(() => (
      <>
        <button id="outside" type="button">
          Outside
        </button>
        <ModalDialog title="Later" hidden={hidden()} onClose={() => {}}>
          <button id="inside" type="button">
            Inside
          </button>
        </ModalDialog>
      </>
    ));
    const backdrop = dialogBox('Later').parentElement!;
    expect(backdrop.style.display).toBe('none');
    expect(active()).toBe(document.body);
    document.getElementById('outside')!.focus();
    setHidden(false);
    await settle();
    expect(backdrop.style.display).toBe('');
    expect(active()!.id).toBe('outside');
  });
});

describe('RemovalConfirm', () => {
  function Removal(props: { onCancel?: () => void; busy: () => boolean; onConfirm?: () => void; disabled?: boolean }) {
    return (
      <RemovalConfirm
        title="Confirm user deletion"
        action="Delete user"
        busy={props.busy()}
        disabled={props.disabled}
        onCancel={props.onCancel ?? (() => {})}
        onConfirm={props.onConfirm ?? (() => {})}
      >
        <p>This cannot be undone.</p>
      </RemovalConfirm>
    );
  }
  const button = (name: string) => Array.from(document.querySelectorAll('button')).find((element) => element.textContent === name)!;

  it('opens on Cancel and moves focus through the busy state', async () => {
    const [busy, setBusy] = createSignal(false);
    render(() => <Removal busy={busy} onConfirm={() => setBusy(true)} />);
    expect(document.querySelector('.removal-warning')!.getAttribute('role')).toBe('alert');
    expect(document.querySelector('.connection-actions.dialog-actions')).toBeTruthy();
    expect(active()).toBe(button('Cancel'));

    button('Delete user').focus();
    button('Delete user').click();
    await settle();
    expect(button('Cancel').disabled).toBe(true);
    expect(button('Delete user').disabled).toBe(true);
    expect(active()).toBe(dialogBox('Confirm user deletion'));

    setBusy(false);
    await settle();
    expect(active()).toBe(button('Cancel'));
  });

  it('ignores Escape while busy and cancels once otherwise', () => {
    const [busy, setBusy] = createSignal(true);
    const onCancel = vi.fn();
    render(() => <Removal busy={busy} onCancel={onCancel} />);
    fireEvent.keyDown(dialogBox('Confirm user deletion'), { key: 'Escape' });
    expect(onCancel).not.toHaveBeenCalled();
    setBusy(false);
    fireEvent.keyDown(dialogBox('Confirm user deletion'), { key: 'Escape' });
    expect(onCancel).toHaveBeenCalledTimes(1);
  });

  it('disables only the confirming button while blocked', () => {
    render(() => <Removal busy={() => false} disabled />);
    expect(button('Cancel').disabled).toBe(false);
    expect(button('Delete user').disabled).toBe(true);
  });
});

describe('Question', () => {
  const button = (name: string) => Array.from(document.querySelectorAll('button')).find((element) => element.textContent === name)!;

  it.each([
    ['danger', undefined, 'danger-action'],
    ['primary', 'primary' as const, 'primary-action'],
  ])('has the one question look, opens on the keeping choice and keeps on Escape (%s)', (_, tone, goClass) => {
    const onKeep = vi.fn();
    const onGo = vi.fn();
    render(() => (
      <Question title="Discard editor text?" keep="Keep editing" onKeep={onKeep} go="Discard editor text" onGo={onGo} tone={tone}>
        Discard unapplied editor text?
      </Question>
    ));
    const box = dialogBox('Discard editor text?');
    expect(box.classList.contains('question-dialog')).toBe(true);
    expect(box.querySelector(':scope > p')!.textContent).toBe('Discard unapplied editor text?');
    const actions = [...box.querySelectorAll('.dialog-actions > button')].map((element) => [element.textContent, element.className]);
    expect(actions).toEqual([
      ['Keep editing', 'secondary-action'],
      ['Discard editor text', goClass],
    ]);
    expect(active()).toBe(button('Keep editing'));
    fireEvent.keyDown(box, { key: 'Escape' });
    expect(onKeep).toHaveBeenCalledTimes(1);
    button('Discard editor text').click();
    expect(onGo).toHaveBeenCalledTimes(1);
  });
});
