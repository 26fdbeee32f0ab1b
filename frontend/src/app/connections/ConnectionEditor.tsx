// "Connection details": the connection string as one text, or field by field.
// The editor never saves; it reports each new text and whether it may be
// saved. Manual edits that fail a check are shown and not sent, so the parent
// keeps the last valid text.
import { For, Index, Show, createRenderEffect, createSignal, on, type JSX } from 'solid-js';
import { SelectControl } from '../kit/SelectControl';
import {
  ConnectionStringError,
  buildConnectionUri,
  checkConnectionFields,
  connectionOptionValue,
  dedicatedOptionKeys,
  parseConnectionFields,
  withConnectionOption,
  type ConnectionFields,
  type ConnectionScheme,
} from './connectionString';
import { SecretRevealToggle } from './SecretRevealToggle';

export type ConnectionEditorMode = 'uri' | 'fields';

export interface ConnectionEditorProps {
  uri: string;
  reset: number;
  initialMode?: ConnectionEditorMode;
  disabled?: boolean;
  onValidity: (ok: boolean) => void;
  onChange: (text: string) => void;
}

interface Choice {
  value: string;
  label: string;
}

const authMechanismChoices: Choice[] = [
  { value: '', label: 'Automatic' },
  { value: 'SCRAM-SHA-256', label: 'SCRAM-SHA-256' },
  { value: 'SCRAM-SHA-1', label: 'SCRAM-SHA-1' },
  { value: 'MONGODB-X509', label: 'X.509 certificate' },
];
const tlsChoices: Choice[] = [
  { value: '', label: 'Scheme default' },
  { value: 'true', label: 'Enabled' },
  { value: 'false', label: 'Disabled' },
];
const discoveryChoices: Choice[] = [
  { value: '', label: 'Automatic (default)' },
  { value: 'true', label: 'Direct to one server' },
  { value: 'false', label: 'Discover topology' },
];
const readPreferenceChoices: Choice[] = [
  { value: '', label: 'Default (primary)' },
  { value: 'primary', label: 'Primary' },
  { value: 'primaryPreferred', label: 'Primary preferred' },
  { value: 'secondary', label: 'Secondary' },
  { value: 'secondaryPreferred', label: 'Secondary preferred' },
  { value: 'nearest', label: 'Nearest' },
];

let editorCount = 0;

export function ConnectionEditor(props: ConnectionEditorProps): JSX.Element {
  const prefix = `connection-editor-${++editorCount}`;
  const [mode, setMode] = createSignal<ConnectionEditorMode>('uri');
  const [fields, setFields] = createSignal<ConnectionFields>();
  const [message, setMessage] = createSignal('');
  const [uriRevealed, setUriRevealed] = createSignal(false);
  const [passwordRevealed, setPasswordRevealed] = createSignal(false);
  let seenUri: string | undefined;
  let seenReset: number | undefined;
  let lastSent: string | undefined;
  const tabs: Partial<Record<ConnectionEditorMode, HTMLButtonElement>> = {};

  const send = (text: string) => {
    lastSent = text;
    props.onChange(text);
  };

  const reread = (uri: string) => {
    setUriRevealed(false);
    setPasswordRevealed(false);
    setMessage('');
    try {
      setFields(parseConnectionFields(uri));
      setMode(props.initialMode ?? 'uri');
      props.onValidity(true);
    } catch {
      setFields(undefined);
      setMode('uri');
      props.onValidity(uri.trim() !== '');
    }
  };

  createRenderEffect(
    on(
      () => [props.uri, props.reset] as const,
      ([uri, reset]) => {
        // The editor's own text coming back from the parent is no reason to re-read.
        const own = reset === seenReset && (uri === seenUri || uri === lastSent);
        seenUri = uri;
        seenReset = reset;
        if (!own) {
          lastSent = uri;
          reread(uri);
        }
      },
    ),
  );

  const edit = (next: ConnectionFields) => {
    setFields(next);
    const problem = checkConnectionFields(next);
    setMessage(problem);
    props.onValidity(problem === '');
    if (problem === '') send(buildConnectionUri(next));
  };

  const current = () => fields()!;

  const switchMode = (target: ConnectionEditorMode) => {
    if (target === mode()) return;
    if (target === 'fields') {
      try {
        setFields(parseConnectionFields(props.uri));
        setMessage('');
        props.onValidity(true);
        setMode('fields');
      } catch (error) {
        setMessage(error instanceof ConnectionStringError ? error.message : String(error));
      }
      return;
    }
    if (message() !== '') return;
    setMode('uri');
  };

  const onTabKey = (event: KeyboardEvent) => {
    const wanted: Record<string, ConnectionEditorMode | undefined> = {
      ArrowLeft: mode() === 'uri' ? 'fields' : 'uri',
      ArrowRight: mode() === 'uri' ? 'fields' : 'uri',
      Home: 'uri',
      End: 'fields',
    };
    const target = wanted[event.key];
    if (!target) return;
    event.preventDefault();
    switchMode(target);
    tabs[mode()]?.focus();
  };

  const tab = (value: ConnectionEditorMode, label: string) => (
    <button
      ref={(element) => (tabs[value] = element)}
      type="button"
      role="tab"
      id={`${prefix}-tab-${value}`}
      aria-selected={mode() === value ? 'true' : 'false'}
      aria-controls={`${prefix}-panel`}
      tabindex={mode() === value ? 0 : -1}
      onClick={() => switchMode(value)}
    >
      {label}
    </button>
  );

  const optionChoice = (label: string, option: string, choices: Choice[]) => {
    const value = () => connectionOptionValue(current(), option);
    // An unknown value stays selectable so that it survives a round trip.
    const shown = () =>
      value() !== '' && !choices.some((choice) => choice.value === value())
        ? [...choices, { value: value(), label: value() }]
        : choices;
    const id = `${prefix}-${option}`;
    return (
      <div class="connection-field">
        <label for={id}>{label}</label>
        <SelectControl id={id} onChange={(event) => edit(withConnectionOption(current(), option, event.currentTarget.value))}>
          <For each={shown()}>
            {(choice) => (
              <option value={choice.value} selected={choice.value === value()}>
                {choice.label}
              </option>
            )}
          </For>
        </SelectControl>
      </div>
    );
  };

  const optionText = (label: string, option: string, placeholder: string) => {
    const id = `${prefix}-${option}`;
    return (
      <div class="connection-field">
        <label for={id}>{label}</label>
        <input
          id={id}
          type="text"
          autocomplete="off"
          spellcheck={false}
          placeholder={placeholder}
          value={connectionOptionValue(current(), option)}
          onInput={(event) => edit(withConnectionOption(current(), option, event.currentTarget.value))}
        />
      </div>
    );
  };

  const setHost = (index: number, change: Partial<{ hostname: string; port: string }>) =>
    edit({ ...current(), hosts: current().hosts.map((host, i) => (i === index ? { ...host, ...change } : host)) });

  const setOption = (index: number, change: { key?: string; value?: string }) =>
    edit({
      ...current(),
      options: current().options.map((option, i) =>
        i === index ? { key: change.key ?? option.key, value: change.value ?? option.value } : option,
      ),
    });

  // Additional options keep their position in the whole list, which names them.
  const additionalOptions = () =>
    current()
      .options.map((option, index) => ({ option, index }))
      .filter(({ option }) => !dedicatedOptionKeys.includes(option.key.toLowerCase()));

  const srv = () => current().scheme === 'mongodb+srv';

  const fieldsPanel = () => (
    <>
      <div class="connection-fields-grid">
        <div class="connection-field">
          <label for={`${prefix}-scheme`}>Connection type</label>
          <SelectControl
            id={`${prefix}-scheme`}
            onChange={(event) => edit({ ...current(), scheme: event.currentTarget.value as ConnectionScheme })}
          >
            <option value="mongodb" selected={!srv()}>
              Standard / replica set (mongodb://)
            </option>
            <option value="mongodb+srv" selected={srv()}>
              DNS SRV / Atlas (mongodb+srv://)
            </option>
          </SelectControl>
        </div>
        <div class="connection-field">
          <label for={`${prefix}-database`}>Default database</label>
          <input
            id={`${prefix}-database`}
            type="text"
            autocomplete="off"
            spellcheck={false}
            placeholder="Optional"
            value={current().database}
            onInput={(event) => edit({ ...current(), database: event.currentTarget.value })}
          />
        </div>
      </div>
      <div class="connection-hosts" role="group" aria-label="Servers">
        <div class="connection-host-row connection-host-labels" aria-hidden="true">
          <span>Hostname</span>
          <span>Port</span>
        </div>
        <Index each={current().hosts}>
          {(host, index) => (
            <div class="connection-host-row">
              <input
                type="text"
                aria-label={`Hostname ${index + 1}`}
                autocomplete="off"
                spellcheck={false}
                placeholder="localhost or cluster0.example.mongodb.net"
                value={host().hostname}
                onInput={(event) => setHost(index, { hostname: event.currentTarget.value })}
              />
              <input
                type="text"
                inputmode="numeric"
                aria-label={`Port ${index + 1}`}
                autocomplete="off"
                placeholder={srv() ? 'From DNS (leave blank)' : '27017'}
                value={host().port}
                onInput={(event) => setHost(index, { port: event.currentTarget.value })}
              />
              <button
                type="button"
                class="secondary-action"
                disabled={current().hosts.length <= 1}
                onClick={() => edit({ ...current(), hosts: current().hosts.filter((_, i) => i !== index) })}
              >
                Remove server
              </button>
            </div>
          )}
        </Index>
        <Show when={!srv()}>
          <div>
            <button
              type="button"
              class="secondary-action"
              onClick={() => edit({ ...current(), hosts: [...current().hosts, { hostname: '', port: '27017' }] })}
            >
              Add server
            </button>
          </div>
        </Show>
        <Show when={srv()}>
          <p class="muted">DNS SRV uses one hostname without a port; TLS is enabled by default.</p>
        </Show>
      </div>
      <div class="connection-fields-grid">
        <div class="connection-field">
          <label for={`${prefix}-auth`}>Authentication</label>
          <SelectControl
            id={`${prefix}-auth`}
            onChange={(event) => edit({ ...current(), authentication: event.currentTarget.value === 'credentials' })}
          >
            <option value="none" selected={!current().authentication}>
              No user credentials
            </option>
            <option value="credentials" selected={current().authentication}>
              User credentials
            </option>
          </SelectControl>
        </div>
        <div />
        <Show when={current().authentication}>
          <div class="connection-field">
            <label for={`${prefix}-username`}>User name</label>
            <input
              id={`${prefix}-username`}
              type="text"
              autocomplete="off"
              spellcheck={false}
              value={current().username}
              onInput={(event) => edit({ ...current(), username: event.currentTarget.value })}
            />
          </div>
          <div class="connection-field">
            <label for={`${prefix}-password`}>Password</label>
            <span class="connection-secret-input">
              <input
                id={`${prefix}-password`}
                type={passwordRevealed() ? 'text' : 'password'}
                autocomplete="new-password"
                spellcheck={false}
                value={current().password}
                onInput={(event) => edit({ ...current(), password: event.currentTarget.value, passwordPresent: true })}
              />
              <SecretRevealToggle
                label="password"
                revealed={passwordRevealed()}
                disabled={props.disabled}
                onToggle={() => setPasswordRevealed(!passwordRevealed())}
              />
            </span>
          </div>
        </Show>
        {optionText('Authentication database', 'authSource', 'Default database, or admin')}
        {optionChoice('Authentication mechanism', 'authMechanism', authMechanismChoices)}
        {optionChoice('TLS', 'tls', tlsChoices)}
        {optionText('Replica set', 'replicaSet', 'Optional set name')}
        {optionChoice('Server discovery', 'directConnection', discoveryChoices)}
        {optionChoice('Read preference', 'readPreference', readPreferenceChoices)}
      </div>
      <details class="connection-more-options">
        <summary>Additional connection options</summary>
        <p class="muted">
          TLS certificate paths, timeouts, application name and other MongoDB URI options. Values are entered decoded; repeatable
          options retain their order.
        </p>
        <Index each={additionalOptions()}>
          {(entry) => (
            <div class="connection-host-row">
              <input
                type="text"
                placeholder="Option"
                aria-label={`Option name ${entry().index + 1}`}
                autocomplete="off"
                spellcheck={false}
                value={entry().option.key}
                onChange={(event) => setOption(entry().index, { key: event.currentTarget.value })}
              />
              <input
                type="text"
                placeholder="Value"
                aria-label={`Option value ${entry().index + 1}`}
                autocomplete="off"
                spellcheck={false}
                value={entry().option.value}
                onChange={(event) => setOption(entry().index, { value: event.currentTarget.value })}
              />
              <button
                type="button"
                class="secondary-action"
                onClick={() => edit({ ...current(), options: current().options.filter((_, i) => i !== entry().index) })}
              >
                Remove option
              </button>
            </div>
          )}
        </Index>
        <div>
          <button
            type="button"
            class="secondary-action"
            onClick={() => edit({ ...current(), options: [...current().options, { key: '', value: '' }] })}
          >
            Add option
          </button>
        </div>
      </details>
    </>
  );

  return (
    <fieldset class="connection-string-editor" disabled={props.disabled}>
      <legend class="visually-hidden">Connection details</legend>
      <div class="editor-mode-tabs" role="tablist" aria-label="Connection entry mode" onKeyDown={onTabKey}>
        {tab('uri', 'Connection string')}
        {tab('fields', 'Manual')}
      </div>
      <div class="connection-mode-panel" id={`${prefix}-panel`} role="tabpanel" aria-labelledby={`${prefix}-tab-${mode()}`}>
        <Show
          when={mode() === 'fields' && fields()}
          fallback={
            <div class="connection-field">
              <label for={`${prefix}-uri`}>MongoDB URI</label>
              <span class="connection-secret-input">
                <input
                  id={`${prefix}-uri`}
                  type={uriRevealed() ? 'text' : 'password'}
                  autocomplete="off"
                  spellcheck={false}
                  value={props.uri}
                  onInput={(event) => {
                    const text = event.currentTarget.value;
                    send(text);
                    setMessage('');
                    props.onValidity(text.trim() !== '');
                  }}
                />
                <SecretRevealToggle
                  label="connection string"
                  revealed={uriRevealed()}
                  disabled={props.disabled}
                  onToggle={() => setUriRevealed(!uriRevealed())}
                />
              </span>
            </div>
          }
        >
          {fieldsPanel()}
        </Show>
      </div>
      <Show when={message()}>
        <p class="connection-error" role="alert">
          {message()}
        </p>
      </Show>
    </fieldset>
  );
}
