// The status bar's background jobs item: a button that counts the jobs and a
// popover listing them with their state, progress and messages, where a
// running job can be stopped and a finished one dismissed.
import { For, Show, createMemo, createSignal, onCleanup, onMount, type JSX } from 'solid-js';
import { insideDesktop } from '../bridge';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import { entryDirection, jobManager, shownState, type JobEntry } from './JobManager';
import { EMPTY_PANEL_TEXT, countLine, entryMessage, entryTitle, panelButton, stateLine } from './jobTexts';
import './jobs.css';

export interface BackgroundJobsPanelProps {
  model: WorkspaceModel;
  /** The saved connection's name, or the id itself when it is unknown. */
  name: (id: string) => string;
}

export function BackgroundJobsPanel(props: BackgroundJobsPanelProps): JSX.Element {
  const jobs = () => (props.model.changes.read('work'), jobManager(props.model));
  const [open, setOpen] = createSignal(false);
  let root!: HTMLDivElement;
  let button!: HTMLButtonElement;
  let closeButton: HTMLButtonElement | undefined;

  const entries = createMemo(() => [...jobs().list], undefined, { equals: false });
  const sorted = () => [...entries()].sort((a, b) => b.started - a.started);
  const summary = () => panelButton(entries());
  const finished = () => entries().filter((entry) => entry.done);

  const close = () => {
    setOpen(false);
    button.focus();
  };
  /** Dismisses entries; the focus, whose button went with them, moves to Close. */
  const dismiss = (keys: string[]) => {
    jobManager(props.model).dismiss(...keys);
    queueMicrotask(() => {
      if (!root.contains(document.activeElement) || document.activeElement === document.body) closeButton?.focus();
    });
  };
  const onPress = (event: PointerEvent) => {
    if (open() && event.target instanceof Node && !root.contains(event.target)) setOpen(false);
  };
  onMount(() => {
    document.addEventListener('pointerdown', onPress, true);
    // Jobs the back end already runs (the page was reloaded) are taken in.
    if (insideDesktop()) void jobManager(props.model).poll();
  });
  onCleanup(() => document.removeEventListener('pointerdown', onPress, true));

  return (
    <div
      class="jobs-panel"
      ref={root}
      onKeyDown={(event) => {
        if (event.key !== 'Escape' || !open()) return;
        event.preventDefault();
        event.stopPropagation();
        close();
      }}
    >
      <button
        ref={button}
        type="button"
        class="status-bar-item jobs-button"
        aria-haspopup="dialog"
        aria-expanded={open()}
        data-state={summary().state}
        onClick={() => setOpen(!open())}
      >
        <Show when={summary().state === 'running'}>
          <span class="jobs-spinner" aria-hidden="true" />
        </Show>
        {summary().label}
      </button>
      <Show when={open()}>
        <div class="status-popover jobs-popover" role="dialog" aria-label="Background jobs">
          <div class="jobs-popover-head">
            <h2>Background jobs</h2>
            <Show when={finished().length > 0}>
              <button type="button" class="secondary-action" onClick={() => dismiss(finished().map((entry) => entry.key))}>
                Clear finished
              </button>
            </Show>
          </div>
          <Show when={(props.model.changes.read('work'), jobManager(props.model).pollError)}>
            <p class="connection-error" role="alert">
              {jobManager(props.model).pollError}
            </p>
          </Show>
          <Show when={entries().length > 0} fallback={<p class="muted jobs-empty">{EMPTY_PANEL_TEXT}</p>}>
            <ul class="jobs-list">
              <For each={sorted()}>{(entry) => <JobRow entry={entry} onDismiss={dismiss} {...props} />}</For>
            </ul>
          </Show>
          <div class="jobs-popover-actions">
            <button ref={closeButton} type="button" class="secondary-action" onClick={close}>
              Close
            </button>
          </div>
        </div>
      </Show>
    </div>
  );
}

function JobRow(props: BackgroundJobsPanelProps & { entry: JobEntry; onDismiss: (keys: string[]) => void }): JSX.Element {
  // The entry object stays the same while it changes: every read follows the jobs' changes.
  const entry = () => (props.model.changes.read('work'), props.entry);
  const title = () => entryTitle(entry(), props.name);
  const state = () => shownState(entry());
  const path = () => {
    const current = entry();
    return current.kind === 'copy' ? undefined : (current.status?.path ?? current.request?.path);
  };
  const progress = () => {
    const current = entry();
    if (current.kind !== 'copy' || !current.status?.estimatedTotal) return undefined;
    const total = current.status.estimatedTotal;
    return { max: total, value: Math.min(current.status.counts.read, total) };
  };
  return (
    <li class="jobs-entry" data-state={state()} data-kind={entry().kind} data-direction={entryDirection(entry())}>
      <div class="jobs-entry-title">{title()}</div>
      <div class="jobs-entry-state muted">{stateLine(entry())}</div>
      <Show when={path()}>
        <code class="jobs-entry-path">{path()}</code>
      </Show>
      <Show when={countLine(entry())}>
        <div class="jobs-entry-count">{countLine(entry())}</div>
      </Show>
      <Show when={!entry().done}>
        <Show when={progress()} fallback={<progress class="jobs-progress" aria-label={`${title()} running`} />}>
          {(bar) => <progress class="jobs-progress" max={bar().max} value={bar().value} aria-label={`${title()} progress`} />}
        </Show>
      </Show>
      <Show when={entryMessage(entry())}>
        <p class="jobs-entry-message" role={state() === 'failed' ? 'alert' : 'status'}>
          {entryMessage(entry())}
        </p>
      </Show>
      <Show when={entry().error}>
        <p class="connection-error jobs-entry-error" role="alert">
          {entry().error}
        </p>
      </Show>
      <div class="jobs-entry-actions">
        <Show
          when={!entry().done}
          fallback={
            <button type="button" class="secondary-action" onClick={() => props.onDismiss([entry().key])}>
              Dismiss
            </button>
          }
        >
          <button
            type="button"
            class="secondary-action"
            disabled={entry().cancelling || !entry().status}
            onClick={() => void jobManager(props.model).cancel(entry().key)}
          >
            {entry().cancelling ? 'Stopping…' : 'Stop'}
          </button>
        </Show>
      </div>
    </li>
  );
}
