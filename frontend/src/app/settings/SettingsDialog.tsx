// The one place for preferences. Every control stores its change the moment it
// is made (sliders and text fields on each input, the rest on change); closing
// saves nothing. The dialog draws its own frame: it makes the rest of the main
// frame inert while it is open, keeps the focus inside its visible part and
// lets no key reach the page behind it.
import { For, Show, createEffect, createSignal, on, onCleanup, onMount, type JSX } from 'solid-js';
import { keyName, trapTab } from '../kit/focus';
import { ignoreBackdropPress, returnFocus } from '../kit/ModalDialog';
import { SelectControl } from '../kit/SelectControl';
import type { ThemeController, ThemeRecord } from '../theme/ThemeController';
import { bsonTypeLabels, defaultValueColors, pickerBsonTypes, type PickerBsonType } from '../values/bsonTypes';
import { effectiveFilterMode, filterModeNames, filterModes, type FilterMode } from '../values/displayOptions';
import { legacyUuidLabels, legacyUuidRepresentations } from '../values/legacyUuid';
import { defaultSummaryTemplate, isValidSummaryTemplate } from '../values/valueSummary';
import { defaultResultBudgetMib, resultBudgetChoices } from '../workspace/queryDefaults';
import { HexColorEditor } from './HexColorEditor';
import {
  defaultToastDurationSeconds,
  defaultToastPosition,
  toastPositions,
  type UserSettings,
  type UserSettingsStore,
} from './UserSettings';
import './settings.css';

/** The executable paths of the Database Tools, as the settings edit them. */
export interface ToolPaths {
  mongodump: string;
  mongorestore: string;
}

export interface ToolPathsSettings {
  settings(): ToolPaths;
  error(): string;
  update(paths: ToolPaths): void;
  reset(): void;
}

/** Whether the workspace is remembered across restarts. */
export interface WorkspacePreference {
  remember(): boolean;
  setRemember(remember: boolean): void;
  error(): string;
}

export interface SettingsDialogProps {
  model: UserSettingsStore;
  themes?: ThemeController;
  tools?: ToolPathsSettings;
  workspace?: WorkspacePreference;
  onClose: () => void;
}

export const SUMMARY_TEMPLATE_ERROR_TEXT =
  'Use at most 512 characters and no control characters except tabs and line breaks. The last valid template remains applied.';

export const missingThemeText = (id: string) =>
  `The saved theme “${id}” is unavailable. Default is active until it is restored or you choose another theme.`;

/** The host the update check asks, taken from the program's build configuration. */
export const UPDATE_SERVICE_HOST = __VELNOR_UPDATE_HOST__;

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

interface Choice {
  value: string;
  text: string;
}

const toastPositionText = (position: string) => {
  const spaced = position.replace('-', ' ');
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
};

/** A select whose options carry the selection themselves (a value set before the options exist would be lost). */
function ChoiceSelect(props: {
  id: string;
  choices: readonly Choice[];
  value: string;
  describedBy?: string;
  onChoose: (value: string) => void;
}): JSX.Element {
  return (
    <SelectControl id={props.id} aria-describedby={props.describedBy} onChange={(event) => props.onChoose(event.currentTarget.value)}>
      <For each={props.choices}>
        {(choice) => (
          <option value={choice.value} selected={choice.value === props.value}>
            {choice.text}
          </option>
        )}
      </For>
    </SelectControl>
  );
}

function Checkbox(props: {
  id?: string;
  label: string;
  checked: boolean;
  disabled?: boolean;
  accessibleName?: string;
  describedBy?: string;
  onToggle: (checked: boolean) => void;
}): JSX.Element {
  return (
    <label class="settings-checkbox">
      <input
        type="checkbox"
        id={props.id}
        checked={props.checked}
        disabled={props.disabled}
        aria-label={props.accessibleName}
        aria-describedby={props.describedBy}
        onChange={(event) => props.onToggle(event.currentTarget.checked)}
      />
      <span>{props.label}</span>
    </label>
  );
}

function Help(props: { id?: string; children: JSX.Element }): JSX.Element {
  return (
    <p class="settings-help muted" id={props.id}>
      {props.children}
    </p>
  );
}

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
  onMount(() => {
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

interface PanelProps {
  settings: () => UserSettings;
  set: <K extends keyof UserSettings>(member: K, value: UserSettings[K]) => void;
}

function Slider(props: {
  id: string;
  label: string;
  unit: string;
  min: number;
  max: number;
  value: number;
  onValue: (value: number) => void;
}): JSX.Element {
  return (
    <div class="settings-field">
      <label for={props.id}>
        {props.label} <output for={props.id}>{`${props.value}${props.unit}`}</output>
      </label>
      <input
        type="range"
        id={props.id}
        min={props.min}
        max={props.max}
        step={1}
        value={props.value}
        onInput={(event) => props.onValue(Number(event.currentTarget.value))}
      />
    </div>
  );
}

type TextChoiceMember =
  | 'rowDensity'
  | 'legacyUuidRepresentation'
  | 'valueQuotes'
  | 'propertyOrder'
  | 'dateFormat'
  | 'explorerSingleClick'
  | 'explorerDoubleClick'
  | 'explorerNameDisplay'
  | 'toastPosition';

/** A select bound to one member of the settings, showing `fallback` while the member is absent. */
function MemberSelect(
  props: PanelProps & {
    member: TextChoiceMember;
    id: string;
    label: string;
    choices: readonly Choice[];
    fallback?: string;
    helpId?: string;
    children?: JSX.Element;
  },
): JSX.Element {
  return (
    <Field for={props.id} label={props.label}>
      <ChoiceSelect
        id={props.id}
        describedBy={props.helpId}
        choices={props.choices}
        value={props.settings()[props.member] ?? props.fallback ?? ''}
        onChoose={(value) => props.set(props.member, value as never)}
      />
      {props.children}
    </Field>
  );
}

function Field(props: { for?: string; label: string; children: JSX.Element }): JSX.Element {
  return (
    <div class="settings-field">
      <label for={props.for}>{props.label}</label>
      {props.children}
    </div>
  );
}

function AppearancePanel(props: PanelProps & { themes?: ThemeController }): JSX.Element {
  return (
    <>
      <Show when={props.themes}>{(themes) => <ThemeBlock themes={themes()} set={props.set} settings={props.settings} />}</Show>
      <Slider
        id="ui-font-size"
        label="UI font size"
        unit=" px"
        min={12}
        max={18}
        value={props.settings().uiFontSize}
        onValue={(value) => props.set('uiFontSize', value)}
      />
      <Slider
        id="result-font-size"
        label="Result font size"
        unit=" px"
        min={11}
        max={18}
        value={props.settings().resultFontSize}
        onValue={(value) => props.set('resultFontSize', value)}
      />
      <MemberSelect
        {...props}
        member="rowDensity"
        id="row-density"
        label="Row density"
        choices={[
          { value: 'comfortable', text: 'Comfortable' },
          { value: 'compact', text: 'Compact' },
        ]}
      />
      <Checkbox
        label="Show BSON type badges"
        checked={props.settings().showBsonTypes}
        onToggle={(checked) => props.set('showBsonTypes', checked)}
      />
    </>
  );
}

function ThemeBlock(props: PanelProps & { themes: ThemeController }): JSX.Element {
  const bundled = () => props.themes.themes().filter((theme) => !theme.custom);
  const custom = () => props.themes.themes().filter((theme) => theme.custom);
  const option = (theme: ThemeRecord) => (
    <option value={theme.id} selected={theme.id === props.themes.selected().id}>
      {theme.name}
    </option>
  );
  return (
    <>
      <Field for="appearance-theme" label="Theme">
        <SelectControl id="appearance-theme" onChange={(event) => props.set('theme', event.currentTarget.value)}>
          <optgroup label="Bundled">
            <For each={bundled()}>{option}</For>
          </optgroup>
          <Show when={custom().length > 0}>
            <optgroup label="Custom">
              <For each={custom()}>{option}</For>
            </optgroup>
          </Show>
        </SelectControl>
      </Field>
      <Show when={props.themes.native} fallback={<Help>Custom theme files are available in the desktop app.</Help>}>
        <div class="settings-actions">
          <button type="button" class="secondary-action" onClick={() => props.themes.openFolder()}>
            Open themes folder
          </button>
          <button type="button" class="secondary-action" disabled={props.themes.loading()} onClick={() => props.themes.reload()}>
            {props.themes.loading() ? 'Loading themes…' : 'Reload themes'}
          </button>
        </div>
        <Help>
          Add JSON theme files to the themes folder, then reload. Missing colours inherit from the theme's dark or light base.
        </Help>
        <Show when={props.themes.directory()}>
          <p class="theme-directory">
            <code>{props.themes.directory()}</code>
          </p>
        </Show>
      </Show>
      <Show when={props.themes.missing()}>
        <p class="connection-error" role="status">
          {missingThemeText(props.settings().theme ?? '')}
        </p>
      </Show>
      <For each={props.themes.errors()}>
        {(text) => (
          <p class="connection-error" role="status">
            {text}
          </p>
        )}
      </For>
    </>
  );
}

function DocumentsPanel(props: PanelProps & { template: () => string; setTemplate: (text: string) => void }): JSX.Element {
  const templateValid = () => isValidSummaryTemplate(props.template());
  return (
    <>
      <Checkbox
        id="truncate-strings"
        label="Truncate string values to one line"
        checked={props.settings().truncateStrings !== false}
        describedBy="truncate-strings-help"
        onToggle={(checked) => props.set('truncateStrings', checked)}
      />
      <Help id="truncate-strings-help">
        Enabled by default. Long strings in document tables and trees end with an ellipsis; hover to see the full string. Turn off to
        wrap strings. Copying, editing and JSON source always retain the complete value.
      </Help>
      <MemberSelect
        {...props}
        member="legacyUuidRepresentation"
        id="legacy-uuid-representation"
        label="Legacy UUID representation"
        helpId="legacy-uuid-help"
        fallback="csharp"
        choices={legacyUuidRepresentations.map((value) => ({ value, text: legacyUuidLabels[value] }))}
      >
        <Help id="legacy-uuid-help">
          Interprets binary subtype 3 (luuid) for display and encodes plain GUIDs and LUUID() input. Changing this setting does not
          change stored bytes. Use CSUUID(), JUUID() or PYUUID() to override input encoding; lowercase names are also accepted.
          Overrides are subsequently displayed using this preference, so their GUID text may differ.
        </Help>
      </MemberSelect>
      <Checkbox
        label="Immediate save for property edits by default"
        checked={props.settings().immediatePropertySave !== false}
        describedBy="immediate-save-help"
        onToggle={(checked) => props.set('immediatePropertySave', checked)}
      />
      <Help id="immediate-save-help">
        Each expanded document has its own Immediate save switch at the top right. When off, property edits stay on that document until
        Save Changes or Discard Changes. Full-document Save always writes immediately.
      </Help>
      <MemberSelect
        {...props}
        member="valueQuotes"
        id="value-quotes"
        label="Quotes around property values"
        helpId="value-quotes-help"
        fallback="auto"
        choices={[
          { value: 'always', text: 'Always' },
          { value: 'never', text: 'Never' },
          { value: 'auto', text: 'Auto' },
        ]}
      >
        <Help id="value-quotes-help">
          Applies to strings, dates, UUIDs, ObjectIds, Long/Decimal128 values, and binary/regex text. Muted boundary quotes are
          decorative; quotes inside values display literally. Auto adds boundaries for empty text or invisible leading/trailing
          characters. An amber dot explains hidden string characters on hover or keyboard focus, even with Never selected. Tabs and
          line breaks use subtle ⇥ and ↵ markers; copying a string retains its original characters. Source editors and raw JSON retain
          their syntax.
        </Help>
      </MemberSelect>
      <MemberSelect
        {...props}
        member="propertyOrder"
        id="property-order"
        label="Property Display Order"
        fallback="natural"
        choices={[
          { value: 'natural', text: 'Natural (stored order)' },
          { value: 'alphabetical', text: 'Alphabetical' },
        ]}
      />
      <Field for="object-summary-template" label="Object summary template">
        <textarea
          id="object-summary-template"
          rows={3}
          spellcheck={false}
          value={props.template()}
          aria-invalid={templateValid() ? undefined : 'true'}
          aria-describedby={templateValid() ? 'object-summary-help' : 'object-summary-help object-summary-error'}
          onInput={(event) => {
            const text = event.currentTarget.value;
            props.setTemplate(text);
            if (isValidSummaryTemplate(text)) props.set('objectSummaryTemplate', text);
          }}
        />
        <Help id="object-summary-help">
          Use {'{$fieldCount}'} or case-sensitive, single-level field names such as {'{Name}'} and {'{_id}'}. Dots are literal:{' '}
          {'{a.b}'} does not traverse objects. Example: {'{$fieldCount} fields {Name} ({_id})'}. No JavaScript is executed. Missing
          fields are omitted; blank output uses the field count. Unmatched braces are literal. Previews are limited to 80 characters
          per field and 300 total.
        </Help>
        <Show when={!templateValid()}>
          <p class="connection-error" id="object-summary-error" role="alert">
            {SUMMARY_TEMPLATE_ERROR_TEXT}
          </p>
        </Show>
      </Field>
      <MemberSelect
        {...props}
        member="dateFormat"
        id="date-format"
        label="Date Format"
        fallback="iso"
        choices={[
          { value: 'iso', text: 'ISO 8601 (UTC)' },
          { value: 'utc', text: 'Date and time (UTC)' },
          { value: 'local', text: 'Date and time (local)' },
        ]}
      />
      <Checkbox
        id="show-relative-time"
        label="Show relative time"
        checked={props.settings().showRelativeTime === true}
        onToggle={(checked) => props.set('showRelativeTime', checked)}
      />
    </>
  );
}

function ExplorerPanel(props: PanelProps): JSX.Element {
  return (
    <>
      <MemberSelect
        {...props}
        member="explorerSingleClick"
        id="explorer-single-click"
        label="Single-click a collection or view"
        fallback="select"
        choices={[
          { value: 'select', text: 'Select only' },
          { value: 'existing', text: 'Activate an existing tab' },
          { value: 'open', text: 'Open or activate a tab' },
        ]}
      />
      <MemberSelect
        {...props}
        member="explorerDoubleClick"
        id="explorer-double-click"
        label="Double-click a collection or view"
        helpId="explorer-double-click-note"
        fallback="reuse"
        choices={[
          { value: 'reuse', text: 'Open or activate a tab' },
          { value: 'new', text: 'Always open a new tab' },
        ]}
      >
        <Help id="explorer-double-click-note">
          Ctrl+click (Linux/Windows) or Command+click (macOS) always opens a new tab. Reuse matches connection, database and collection
          in document-query tabs, preferring the active pane and then the most recently used match. Opening never runs a query
          automatically.
        </Help>
      </MemberSelect>
      <Checkbox
        id="sync-explorer"
        label="Follow active tab in Explorer"
        checked={props.settings().syncExplorer !== false}
        describedBy="sync-explorer-note"
        onToggle={(checked) => props.set('syncExplorer', checked)}
      />
      <Help id="sync-explorer-note">
        Reveal, select and scroll to the active tab's collection without moving keyboard focus. Clears Explorer search when it hides
        that collection; workspace namespace filters still apply.
      </Help>
      <MemberSelect
        {...props}
        member="explorerNameDisplay"
        id="explorer-name-display"
        label="Explorer collection and view names"
        helpId="explorer-name-display-note"
        fallback="wrap"
        choices={[
          { value: 'wrap', text: 'Wrap onto multiple lines' },
          { value: 'truncate', text: 'Truncate with ellipsis' },
        ]}
      >
        <Help id="explorer-name-display-note">
          Truncated names stay on one line. Hover over a collection or view name to see its full name.
        </Help>
      </MemberSelect>
    </>
  );
}

function ValueColoursPanel(props: { model: UserSettingsStore; themes?: ThemeController }): JSX.Element {
  const themeColour = (type: PickerBsonType) => props.themes?.selected().valueColors[type] ?? defaultValueColors[type];
  return (
    <For each={pickerBsonTypes}>
      {(type) => {
        const label = `${bsonTypeLabels[type]} value colour`;
        const custom = () => props.model.settings().valueColors?.[type];
        return (
          <div class="value-colour-row">
            <label for={`value-colour-${type}`}>{label}</label>
            <Checkbox
              label="Use custom colour"
              accessibleName={`Use custom ${label}`}
              checked={custom() !== undefined}
              onToggle={(checked) => props.model.setValueColor(type, checked ? themeColour(type) : undefined)}
            />
            <HexColorEditor
              id={`value-colour-${type}`}
              label={label}
              value={custom() ?? themeColour(type)}
              disabled={custom() === undefined}
              onChange={(color) => props.model.setValueColor(type, color)}
            />
            <button
              type="button"
              class="secondary-action"
              aria-label={`Reset ${label}`}
              disabled={custom() === undefined}
              onClick={() => props.model.setValueColor(type, undefined)}
            >
              Reset
            </button>
          </div>
        );
      }}
    </For>
  );
}

function QueriesPanel(props: PanelProps): JSX.Element {
  const enabled = () => props.settings().enabledFilterModes ?? filterModeNames;
  const toggle = (mode: FilterMode, on: boolean) => {
    const next = new Set(enabled());
    if (on) next.add(mode);
    else next.delete(mode);
    props.set(
      'enabledFilterModes',
      filterModeNames.filter((name) => next.has(name)),
    );
  };
  return (
    <>
      <fieldset class="settings-group">
        <legend>Enabled filter modes</legend>
        <For each={filterModes}>
          {(entry) => (
            <Checkbox
              label={entry.label}
              accessibleName={`${entry.label} filter mode`}
              checked={enabled().includes(entry.mode)}
              disabled={enabled().length === 1 && enabled()[0] === entry.mode}
              onToggle={(checked) => toggle(entry.mode, checked)}
            />
          )}
        </For>
        <Help>
          Keep at least one mode enabled. Changes apply to all workspaces. If a filter cannot be converted, Source remains available to
          correct it.
        </Help>
      </fieldset>
      <Field for="default-filter-mode" label="Default query mode">
        <ChoiceSelect
          id="default-filter-mode"
          describedBy="default-filter-mode-help"
          choices={filterModes
            .filter((entry) => enabled().includes(entry.mode))
            .map((entry) => ({ value: entry.mode, text: entry.label }))}
          value={effectiveFilterMode(props.settings().defaultFilterMode, props.settings().enabledFilterModes)}
          onChoose={(value) => props.set('defaultFilterMode', value as FilterMode)}
        />
        <Help id="default-filter-mode-help">
          New query editors open in this mode. Existing editors remember their selected mode. Disabling the default selects the first
          enabled mode instead.
        </Help>
      </Field>
      <Field for="result-budget" label="Maximum result size per query">
        <ChoiceSelect
          id="result-budget"
          describedBy="result-budget-help"
          choices={resultBudgetChoices.map((size) => ({
            value: String(size),
            text: `${size} MB${size === defaultResultBudgetMib ? ' (default)' : ''}`,
          }))}
          value={String(props.settings().resultBudgetMib ?? defaultResultBudgetMib)}
          onChoose={(value) => props.set('resultBudgetMib', Number(value) as UserSettings['resultBudgetMib'])}
        />
        <Help id="result-budget-help">
          A query loads up to its row limit unless its results reach this size first. Sizes are of the results as Velnor holds them,
          which is typically 1.5 to 3 times their size in MongoDB. Each tab keeps its own results in memory: 128 MB of results can use
          around 300 to 850 MB, and 256 MB over 1 GB on Linux. Applies to queries run after changing it.
        </Help>
      </Field>
    </>
  );
}

function NotificationsPanel(props: PanelProps): JSX.Element {
  return (
    <>
      <Slider
        id="toast-duration"
        label="Vanish timeout"
        unit=" seconds"
        min={1}
        max={60}
        value={props.settings().toastDurationSeconds ?? defaultToastDurationSeconds}
        onValue={(value) => props.set('toastDurationSeconds', value)}
      />
      <MemberSelect
        {...props}
        member="toastPosition"
        id="toast-position"
        label="Toast position"
        fallback={defaultToastPosition}
        choices={toastPositions.map((value) => ({ value, text: toastPositionText(value) }))}
      />
      <Help>
        The countdown bar empties as the timeout runs down. Hover or focus pauses it; notifications fade out when dismissed. Timeout
        changes apply to new notifications; position changes apply immediately.
      </Help>
    </>
  );
}

function ToolsPanel(props: PanelProps & { tools?: ToolPathsSettings }): JSX.Element {
  return (
    <>
      <h4>MongoDB Shell</h4>
      <Field for="mongosh-path" label="mongosh executable">
        <input
          type="text"
          id="mongosh-path"
          placeholder="mongosh"
          spellcheck={false}
          autocomplete="off"
          value={props.settings().mongoshPath ?? ''}
          aria-describedby="mongosh-path-help"
          onInput={(event) => props.set('mongoshPath', event.currentTarget.value)}
        />
        <Help id="mongosh-path-help">
          Use an executable name on PATH or its full path, without command-line arguments. Blank uses mongosh. Each Run executes in a
          fresh process.
        </Help>
      </Field>
      <Show when={props.tools}>{(tools) => <DatabaseToolsBlock tools={tools()} />}</Show>
    </>
  );
}

function DatabaseToolsBlock(props: { tools: ToolPathsSettings }): JSX.Element {
  const path = (which: keyof ToolPaths, label: string) => (
    <Field for={`${which}-path`} label={label}>
      <input
        type="text"
        id={`${which}-path`}
        placeholder={which}
        spellcheck={false}
        autocomplete="off"
        value={props.tools.settings()[which]}
        onInput={(event) => props.tools.update({ ...props.tools.settings(), [which]: event.currentTarget.value })}
      />
    </Field>
  );
  return (
    <div class="database-tools-settings">
      <h4>Backup and restore</h4>
      <Help>
        Install MongoDB Database Tools 100.3 or newer. Use an executable name from PATH or its full path, without command-line
        arguments. Backup folders and archives use mongodump / mongorestore.
      </Help>
      {path('mongodump', 'mongodump executable')}
      {path('mongorestore', 'mongorestore executable')}
      <Show when={props.tools.error()}>
        <p class="connection-error" role="alert">
          {props.tools.error()}
        </p>
      </Show>
      <div class="settings-actions">
        <button type="button" class="secondary-action" onClick={() => props.tools.reset()}>
          Reset tool paths
        </button>
      </div>
    </div>
  );
}

function WorkspacePanel(props: { workspace: WorkspacePreference }): JSX.Element {
  return (
    <>
      <h4>Privacy and restoration</h4>
      <Checkbox
        label="Remember workspace state"
        checked={props.workspace.remember()}
        describedBy="remember-workspace-help"
        onToggle={(checked) => props.workspace.setRemember(checked)}
      />
      <Help id="remember-workspace-help">
        Query drafts may contain sensitive data. Remember saves workspace names, connection memberships, namespace selections/regex
        patterns, query filters, and layout in local storage on this device, not encrypted. Results, errors, and connection credentials
        are never saved here. Turning it off clears saved workspace state but keeps this session in memory. Selecting a connection or
        workspace, or restoring it on restart, automatically connects using saved profiles. Queries only run when you choose Run query.
      </Help>
      <h4>Keyboard shortcuts</h4>
      <dl class="settings-shortcuts">
        <dt>Next / previous tab</dt>
        <dd>Ctrl/⌘ + Alt + → / ←</dd>
        <dt>Close tab</dt>
        <dd>Ctrl/⌘ + Alt + W</dd>
        <dt>Switch editor group</dt>
        <dd>Ctrl/⌘ + Alt + ↓</dd>
      </dl>
      <Show when={props.workspace.error()}>
        <p class="connection-error" role="alert">
          {props.workspace.error()}
        </p>
      </Show>
    </>
  );
}

function UpdatesPanel(props: PanelProps): JSX.Element {
  return (
    <>
      <Checkbox
        label="Check for updates automatically"
        checked={props.settings().checkForUpdates !== false}
        describedBy="updates-help"
        onToggle={(checked) => props.set('checkForUpdates', checked)}
      />
      <Help id="updates-help">
        {`Velnor asks ${UPDATE_SERVICE_HOST} for a newer version 10 seconds after it starts and every 6 hours, sending only its version, operating system and architecture. Updates are installed only when you choose Install and restart, from the version in the status bar.`}
      </Help>
    </>
  );
}
