// The "Third-party software" dialog and the grouping of its notices: shared
// texts shown once with every component and path, plain-text values, the
// on-demand load and its failure, covered source files rendered only while
// open, the focus on returning to the acknowledgements, and the release-notes
// dialog's button that opens it through the frame's dialogs.
import { cleanup, fireEvent, render, screen, waitFor } from '@solidjs/testing-library';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AcknowledgementsDialog, registerAcknowledgements } from '../src/app/acknowledgements/AcknowledgementsDialog';
import { ClientContext } from '../src/app/clientContext';
import { DialogRegistry, RegisteredDialogs } from '../src/app/dialogs/DialogRegistry';
import { groupNotices, type NoticeComponent, type NoticesData } from '../src/app/notices';
import { createUpdaterClient } from '../src/app/updates/updaterClient';
import { VersionItem } from '../src/app/updates/VersionItem';
import { scriptedBridge, settle } from './scriptedBridge';

afterEach(() => {
  cleanup();
  document.body.innerHTML = '';
});

const MIT = 'mit-digest';
const APACHE = 'apache-digest';
const HEADER = 'header-digest';
const component = (id: string, extra: Partial<NoticeComponent>): NoticeComponent => ({
  id,
  name: id.split(':')[1].split('@')[0],
  version: id.split('@')[1] ?? 'palette',
  kind: 'npm',
  license: 'MIT',
  source: `https://example.test/${id}`,
  notices: [],
  ...extra,
});

/** One text named by three components; one component naming a text under two paths. */
const fixture = (): NoticesData => ({
  schemaVersion: 1,
  scope: 'What the list covers.',
  inputs: { 'frontend/package-lock.json': '0'.repeat(64) },
  components: [
    component('npm:alpha@1.0.0', { notices: [{ path: 'LICENSE', text: MIT }] }),
    component('deb:beta@2.0', {
      kind: 'Debian',
      license: 'Apache-2.0',
      note: 'Loaded by the program as libbeta.so.2.',
      platforms: ['x86_64-unknown-linux-gnu', 'deb'],
      notices: [
        { path: 'debian/copyright', text: APACHE },
        { path: '/usr/share/common-licenses/Apache-2.0', text: APACHE },
        { path: 'NOTICE', text: MIT },
      ],
      sourceFiles: [{ path: 'src/header.h', text: HEADER }],
    }),
    component('npm:gamma@3.0.0', { notices: [{ path: 'LICENCE.md', text: MIT }], sourceFiles: [] }),
  ],
  texts: {
    [MIT]: 'Permission is hereby granted. <b>bold?</b>',
    [APACHE]: 'Apache License, Version 2.0',
    [HEADER]: '/* the covered header */',
  },
});

describe('groupNotices', () => {
  it('shows a shared text once, with its components in component order and each component once', () => {
    const groups = groupNotices(fixture());
    expect(groups.map((group) => group.text)).toEqual([MIT, APACHE]);
    expect(groups[0].uses.map((use) => [use.component.id, use.paths])).toEqual([
      ['npm:alpha@1.0.0', ['LICENSE']],
      ['deb:beta@2.0', ['NOTICE']],
      ['npm:gamma@3.0.0', ['LICENCE.md']],
    ]);
    expect(groups[1].uses.map((use) => [use.component.id, use.paths])).toEqual([
      ['deb:beta@2.0', ['debian/copyright', '/usr/share/common-licenses/Apache-2.0']],
    ]);
  });

  it('leaves texts named only by source files out', () => {
    expect(groupNotices(fixture()).some((group) => group.text === HEADER)).toBe(false);
  });
});

describe('the dialog', () => {
  function mount(load: () => Promise<NoticesData>) {
    const onClose = vi.fn();
    const loader = vi.fn(load);
    render(() => <AcknowledgementsDialog onClose={onClose} load={loader} />);
    const dialog = () => screen.getByRole('dialog', { name: 'Third-party software' });
    const button = (name: string) => screen.getByRole('button', { name });
    const article = () => dialog().querySelector<HTMLElement>('article.third-party-text');
    return { onClose, loader, dialog, button, article };
  }

  it('opens on the acknowledgements and closes without fetching anything', async () => {
    const t = mount(async () => fixture());
    const paragraphs = [...t.dialog().querySelectorAll('p')].map((p) => p.textContent);
    expect(paragraphs[0]).toContain('SolidJS');
    expect(paragraphs.slice(1)).toEqual([
      'Our themes adapt the Tokyo Night, Gruvbox and Catppuccin palettes. Thank you to their authors and contributors.',
      'Their licence terms apply. Full notices and covered source are available offline.',
    ]);
    expect([...t.dialog().querySelectorAll('.third-party-options button')].map((b) => b.textContent?.trim())).toEqual([
      'View full third-party notices',
      'Covered source',
    ]);
    expect(screen.queryByRole('button', { name: 'Back to acknowledgements' })).toBeNull();
    fireEvent.keyDown(t.dialog(), { key: 'Escape' });
    expect(t.onClose).toHaveBeenCalledTimes(1);
    expect(t.loader).not.toHaveBeenCalled();
  });

  it('shows each shared text once with its attributions, every value as plain text', async () => {
    let finish!: (data: NoticesData) => void;
    const t = mount(() => new Promise((resolve) => (finish = resolve)));
    fireEvent.click(t.button('View full third-party notices'));
    expect(screen.getByRole('status').textContent).toBe('Loading bundled notices…');
    finish(fixture());
    await waitFor(() => expect(t.article()).not.toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(t.article()));
    const article = t.article()!;
    expect(article.getAttribute('aria-label')).toBe('Full third-party notices');
    expect(article.querySelector('h3')!.textContent).toBe('Full third-party notices');
    const intro = [...article.querySelectorAll(':scope > p')].map((p) => p.textContent);
    expect(intro).toEqual([
      'Identical notice texts are shown once, with the components and original files to which they apply. Copyright notices and licence wording are retained in full.',
      'What the list covers.',
    ]);
    const notices = [...article.querySelectorAll('section.third-party-notice')];
    expect(notices.map((notice) => notice.querySelector('h4')!.textContent)).toEqual(['Notice 1', 'Notice 2']);
    const attributions = (notice: Element) =>
      [...notice.querySelectorAll('.third-party-attribution')].map((block) =>
        [...block.children].map((child) => (child as HTMLElement).innerText ?? child.textContent),
      );
    const lines = (block: Element) => [...block.querySelectorAll('p')].map((p) => p.innerHTML);
    const first = [...notices[0].querySelectorAll('.third-party-attribution')];
    expect(first.map((block) => block.querySelector('strong')!.textContent)).toEqual(['alpha — 1.0.0', 'beta — 2.0', 'gamma — 3.0.0']);
    expect(lines(first[0])).toEqual(['Licence: MIT<br>Source: https://example.test/npm:alpha@1.0.0<br>Files: LICENSE']);
    // Platforms and the note only where the component has them.
    expect(lines(first[1])).toEqual([
      'Licence: Apache-2.0<br>Source: https://example.test/deb:beta@2.0<br>Files: NOTICE',
      'Platforms: x86_64-unknown-linux-gnu, deb',
      'Loaded by the program as libbeta.so.2.',
    ]);
    expect(attributions(notices[1])).toHaveLength(1);
    expect(notices[1].querySelector('.third-party-attribution p')!.textContent).toContain(
      'Files: debian/copyright, /usr/share/common-licenses/Apache-2.0',
    );
    // The licence's markup is text, not an element.
    const text = notices[0].querySelector('pre')!;
    expect(text.textContent).toBe('Permission is hereby granted. <b>bold?</b>');
    expect(text.querySelector('b')).toBeNull();
  });

  it('renders a covered source file only while its disclosure is open, and keeps the load', async () => {
    const t = mount(async () => fixture());
    fireEvent.click(t.button('Covered source'));
    await waitFor(() => expect(t.article()).not.toBeNull());
    const article = t.article()!;
    expect(article.getAttribute('aria-label')).toBe('Covered source');
    const sections = [...article.querySelectorAll('section')];
    // gamma's list is empty, alpha has none: only beta stands.
    expect(sections.map((section) => section.querySelector('h4')!.textContent)).toEqual(['beta — 2.0']);
    expect(sections[0].querySelector('p')!.innerHTML).toBe('Licence: Apache-2.0<br>Source: https://example.test/deb:beta@2.0');
    const details = sections[0].querySelector('details')!;
    expect(details.querySelector('summary')!.textContent).toBe('src/header.h');
    expect(details.querySelector('pre')).toBeNull();
    details.open = true;
    details.dispatchEvent(new Event('toggle'));
    await settle();
    expect(details.querySelector('pre')!.textContent).toBe('/* the covered header */');
    details.open = false;
    details.dispatchEvent(new Event('toggle'));
    await settle();
    expect(details.querySelector('pre')).toBeNull();

    // Back: focus on the button of the view left; a second view needs no second load.
    fireEvent.click(t.button('Back to acknowledgements'));
    await waitFor(() => expect(document.activeElement).toBe(t.button('Covered source')));
    fireEvent.click(t.button('View full third-party notices'));
    expect(t.article()?.getAttribute('aria-label')).toBe('Full third-party notices');
    fireEvent.click(t.button('Back to acknowledgements'));
    await waitFor(() => expect(document.activeElement).toBe(t.button('View full third-party notices')));
    expect(t.loader).toHaveBeenCalledTimes(1);
  });

  it('shows the failure in both views and does not try again while open', async () => {
    const t = mount(() => Promise.reject(new Error('missing module')));
    fireEvent.click(t.button('View full third-party notices'));
    await waitFor(() =>
      expect(screen.getByRole('alert').textContent).toBe(
        'Could not load the bundled notices. The installed resources also contain third-party/notices.json.',
      ),
    );
    fireEvent.click(t.button('Back to acknowledgements'));
    fireEvent.click(t.button('Covered source'));
    expect(screen.getByRole('alert').textContent).toBe(
      'Could not load the bundled notices. The installed resources also contain third-party/notices.json.',
    );
    expect(t.article()).toBeNull();
    expect(t.loader).toHaveBeenCalledTimes(1);
    fireEvent.click(t.button('Close'));
    expect(t.onClose).toHaveBeenCalledTimes(1);
  });
});

describe('the release notes\u2019 "Third-party software"', () => {
  it('opens the registered dialog in place of the release notes and returns to its button', async () => {
    const bridge = scriptedBridge();
    const registry = new DialogRegistry(() => {});
    const updates = createUpdaterClient({ client: bridge.client, automatic: () => false, blocker: () => '', onAvailable: () => {} });
    const unregister = registerAcknowledgements({ dialogs: registry });
    render(() => (
      <ClientContext.Provider value={bridge.client}>
        <RegisteredDialogs registry={registry} watch={() => 0} />
        <VersionItem updates={updates} version="0.7.0" blocker={() => ''} dialogs={registry} />
      </ClientContext.Provider>
    ));
    fireEvent.click(document.querySelector<HTMLButtonElement>('.update-status > .status-bar-item')!);
    await settle();
    const release = () => screen.getByRole('dialog', { name: 'What’s new in Velnor', hidden: true });
    const actions = [...release().querySelectorAll('.dialog-actions button')].map((b) => b.textContent?.trim());
    expect(actions.slice(0, 3)).toEqual(['Close', 'Third-party software', 'Check for updates']);
    const thirdParty = screen.getByRole('button', { name: 'Third-party software' });
    fireEvent.click(thirdParty);
    await settle();
    const acknowledgements = screen.getByRole('dialog', { name: 'Third-party software' });
    expect((release().parentElement as HTMLElement).style.display).toBe('none');
    fireEvent.keyDown(acknowledgements, { key: 'Escape' });
    await waitFor(() => expect(document.activeElement).toBe(thirdParty));
    expect(screen.queryByRole('dialog', { name: 'Third-party software' })).toBeNull();
    expect((release().parentElement as HTMLElement).style.display).toBe('');

    // Without the registered dialog the button is not offered.
    unregister();
    await settle();
    expect(screen.queryByRole('button', { name: 'Third-party software' })).toBeNull();
  });
});
