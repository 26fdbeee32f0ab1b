// The one place for preferences. Every control stores its change the moment it
// is made (sliders and text fields on each input, the rest on change); closing
// saves nothing. The dialog draws its own frame: it makes the rest of the main
// frame inert while it is open, keeps the focus inside its visible part and
// lets no key reach the page behind it.
import { For, Show, createEffect, createSignal, on, onCleanup, onMount, type JSX } from 'solid-js';
import { keepClearOfActionRow } from '../kit/actionRowClearance';
import { keyName, trapTab } from '../kit/focus';
import { ignoreBackdropPress, returnFocus } from '../kit/ModalDialog';
import type { ThemeController } from '../theme/ThemeController';
import { defaultSummaryTemplate } from '../values/valueSummary';
import type { UserSettings, UserSettingsStore } from './UserSettings';
import { AppearancePanel } from './AppearancePanel';
import { DocumentsPanel } from './DocumentsPanel';
import { ExplorerPanel } from './ExplorerPanel';
import { ValueColoursPanel } from './ValueColoursPanel';
import { QueriesPanel } from './QueriesPanel';
import { NotificationsPanel } from './NotificationsPanel';
import { ToolsPanel, type ToolPathsSettings } from './ToolsPanel';
import { WorkspacePanel, type WorkspacePreference } from './WorkspacePanel';
import { UpdatesPanel } from './UpdatesPanel';
import './settings.css';

export { missingThemeText } from './AppearancePanel';
export { SUMMARY_TEMPLATE_ERROR_TEXT } from './DocumentsPanel';
export type { ToolPaths, ToolPathsSettings } from './ToolsPanel';
export type { WorkspacePreference } from './WorkspacePanel';
export { UPDATE_SERVICE_HOST } from './UpdatesPanel';

export interface SettingsDialogProps {
  model: UserSettingsStore;
  themes?: ThemeController;
  tools?: ToolPathsSettings;
  workspace?: WorkspacePreference;
  onClose: () => void;
}

type TabId = 'appearance' | 'documents' | 'explorer' | 'colours' | 'queries' | 'notifications' | 'tools' | 'workspace' | 'updates';

const tabLabels: Record<TabId, string> = {
  appearance: 'Appearance',
  documents: 'Documents',
  explorer: 'Explorer',
  colours: 'Value colours',
  queries: 'Queries',
  notifications: 'Notifications',
  tools: 'Tools',
  workspace: 'Workspace',
  updates: 'Updates',
};

const tabIntroductions: Partial<Record<TabId, string[]>> = {
  appearance: ['Choose colours, text size and spacing throughout Velnor.'],
  documents: ['Choose how document values are displayed and edited.'],
  explorer: ['Choose how collections and views are displayed and opened.'],
  colours: [
    "Customise values and object/array summaries by BSON type. Type badges and missing fields use the theme's UI colours. Source editors use the theme's syntax colours rather than these overrides.",
    "Use the built-in hex editor or preset swatches to choose colours without opening platform colour dialogs. Custom colours override the theme. Reset restores that BSON type's selected-theme colour.",
  ],
  queries: ['Set up filter editing and per-query memory limits.'],
  notifications: ['Choose where notifications appear and how long they stay visible.'],
  tools: ['Configure the MongoDB command-line tools installed on this computer.'],
};

const panelClasses: Partial<Record<TabId, string>> = {
  colours: 'value-colours',
  notifications: 'notification-settings',
  workspace: 'workspace-preferences',
};

export function SettingsDialog(props: SettingsDialogProps): JSX.Element {
  const settings = () => props.model.settings();
  const set = <K extends keyof UserSettings>(member: K, value: UserSettings[K]) =>
    props.model.update({ ...settings(), [member]: value });

  const tabs = (): TabId[] =>
    (Object.keys(tabLabels) as TabId[]).filter((tab) => tab !== 'workspace' || props.workspace !== undefined);
  const [selected, setSelected] = createSignal<TabId>('appearance');
  const [template, setTemplate] = createSignal(settings().objectSummaryTemplate ?? defaultSummaryTemplate);
  createEffect(
    on(
      () => settings().objectSummaryTemplate,
      (stored) => setTemplate(stored ?? defaultSummaryTemplate),
      { defer: true },
    ),
  );

  const returnTarget = document.activeElement;
  let backdrop!: HTMLDivElement;
  let box!: HTMLDivElement;
  let content!: HTMLDivElement;
  const tabButtons = new Map<TabId, HTMLButtonElement>();

  const focusSelectedTab = () => tabButtons.get(selected())?.focus();

  const select = (tab: TabId) => {
    setSelected(tab);
    content.scrollTop = 0;
    focusSelectedTab();
  };

  const onTabKey = (event: KeyboardEvent) => {
    const list = tabs();
    const index = list.indexOf(selected());
    const target = {
      ArrowRight: list[(index + 1) % list.length],
      ArrowLeft: list[(index - 1 + list.length) % list.length],
      Home: list[0],
      End: list[list.length - 1],
    }[event.key];
    if (!target) return;
    event.preventDefault();
    select(target);
  };

  const onKeyDown = (event: KeyboardEvent) => {
    // The main frame's shortcuts must not act behind the dialog.
    event.stopPropagation();
    if (event.key === 'Escape') {
      event.preventDefault();
      props.onClose();
      return;
    }
    if (keyName(event) === 'Tab') trapTab(event, box);
  };

  // Focus that lands behind the dialog or in a hidden panel goes back to the selected tab.
  const guard = (event: FocusEvent) => {
    const target = event.target;
    if (!(target instanceof Element)) return;
    if (!box.contains(target) || target.closest('[hidden]')) focusSelectedTab();
  };

  const madeInert: { element: HTMLElement; inert: boolean }[] = [];
  // The browser brings a focused field into view without its label: the
  // content area keeps it whole with its label as every dialog's box does,
  // and so does the whole dialog where a very low window scrolls it instead.
  const stopClearance: (() => void)[] = [];
  onMount(() => {
    stopClearance.push(keepClearOfActionRow(content), keepClearOfActionRow(box));
    props.themes?.reload();
    const container = backdrop.parentElement;
    if (container) {
      for (const child of Array.from(container.children)) {
        if (child === backdrop || !(child instanceof HTMLElement)) continue;
        madeInert.push({ element: child, inert: child.hasAttribute('inert') });
        child.setAttribute('inert', '');
      }
    }
    focusSelectedTab();
    document.addEventListener('focusin', guard, true);
  });

  onCleanup(() => {
    for (const stop of stopClearance) stop();
    document.removeEventListener('focusin', guard, true);
    for (const { element, inert } of madeInert) element.toggleAttribute('inert', inert);
    returnFocus(returnTarget);
  });

  const panel = (tab: TabId, body: () => JSX.Element) => (
    <Show when={tabs().includes(tab)}>
      <section
        id={`settings-panel-${tab}`}
        role="tabpanel"
        aria-labelledby={`settings-tab-${tab}`}
        class={['settings-panel', panelClasses[tab]].filter(Boolean).join(' ')}
        hidden={selected() !== tab}
      >
        <h3>{tabLabels[tab]}</h3>
        <For each={tabIntroductions[tab] ?? []}>{(text) => <p class="settings-intro">{text}</p>}</For>
        {body()}
      </section>
    </Show>
  );

  return (
    <div ref={backdrop} class="dialog-backdrop" onMouseDown={ignoreBackdropPress}>
      <div
        ref={box}
        class="settings-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="display-settings-heading"
        aria-describedby="display-settings-help"
        tabindex="-1"
        onKeyDown={onKeyDown}
      >
        <header class="settings-heading">
          <h2 id="display-settings-heading">Settings</h2>
          <p id="display-settings-help">Changes apply immediately and are saved on this device.</p>
        </header>
        <Show when={props.model.error()}>
          <p class="connection-error" role="alert">
            {props.model.error()}
          </p>
        </Show>
        <div class="settings-tabs editor-mode-tabs" role="tablist" aria-label="Settings sections" onKeyDown={onTabKey}>
          <For each={tabs()}>
            {(tab) => (
              <button
                ref={(element) => tabButtons.set(tab, element)}
                type="button"
                role="tab"
                id={`settings-tab-${tab}`}
                aria-controls={`settings-panel-${tab}`}
                aria-selected={selected() === tab ? 'true' : 'false'}
                tabindex={selected() === tab ? 0 : -1}
                onClick={() => select(tab)}
              >
                {tabLabels[tab]}
              </button>
            )}
          </For>
        </div>
        <div class="settings-content" ref={content}>
          {panel('appearance', () => (
            <AppearancePanel settings={settings} set={set} themes={props.themes} />
          ))}
          {panel('documents', () => (
            <DocumentsPanel settings={settings} set={set} template={template} setTemplate={setTemplate} />
          ))}
          {panel('explorer', () => (
            <ExplorerPanel settings={settings} set={set} />
          ))}
          {panel('colours', () => (
            <ValueColoursPanel model={props.model} themes={props.themes} />
          ))}
          {panel('queries', () => (
            <QueriesPanel settings={settings} set={set} />
          ))}
          {panel('notifications', () => (
            <NotificationsPanel settings={settings} set={set} />
          ))}
          {panel('tools', () => (
            <ToolsPanel settings={settings} set={set} tools={props.tools} />
          ))}
          {panel('workspace', () => (
            <WorkspacePanel workspace={props.workspace!} />
          ))}
          {panel('updates', () => (
            <UpdatesPanel settings={settings} set={set} />
          ))}
        </div>
        <footer class="settings-footer">
          <p id="settings-reset-help">
            Reset restores display, query, notification and update preferences. Workspace state, immediate-save behaviour and all tool
            paths are kept.
          </p>
          <div class="connection-actions dialog-actions">
            <button type="button" class="secondary-action" onClick={() => props.onClose()}>
              Close
            </button>
            <button
              type="button"
              class="secondary-action settings-reset"
              aria-describedby="settings-reset-help"
              onClick={() => {
                props.model.reset();
                // An invalid text still in the field goes too.
                setTemplate(settings().objectSummaryTemplate ?? defaultSummaryTemplate);
              }}
            >
              Reset display defaults
            </button>
          </div>
        </footer>
      </div>
    </div>
  );
}
