// The tools panel: the paths of the MongoDB command-line tools.
import { Show, type JSX } from 'solid-js';
import { Help, type PanelProps, Field } from './settingsControls';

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

export function ToolsPanel(props: PanelProps & { tools?: ToolPathsSettings }): JSX.Element {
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

export function DatabaseToolsBlock(props: { tools: ToolPathsSettings }): JSX.Element {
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
