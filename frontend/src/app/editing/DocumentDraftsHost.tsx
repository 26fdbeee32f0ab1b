// The one place that shows everything a document change leaves for the user
// to see through: outcome trays, the insert and delete dialogs, unsaved
// documents, the editing dialogs, the held tab close, and the guard that keeps
// the window open while anything would be lost or is still being written.
// Everything shown here is memory-only.
import { For, Show, createRenderEffect, createSignal, onCleanup, onMount, type JSX } from 'solid-js';
import { destroyWindow, hideWindow, insideDesktop, listenWindowClose } from '../bridge';
import { ModalDialog } from '../kit/ModalDialog';
import { Question } from '../kit/Question';
import { deliverPendingEdits } from '../kit/pendingEdits';
import { failureText } from '../protection/rules';
import { shellRunner } from '../shell/shellRunner';
import { documentIdSource, formatBsonSource } from '../values/bsonSource';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import { storageHandedOver } from '../workspace/saveOnHide';
import type { DocumentDraft } from './documentEditTexts';
import { DocumentEditorDialog } from './DocumentEditorDialog';
import { InsertDocumentDialog } from './InsertDocumentDialog';
import { RenamePropertyDialog } from './RenamePropertyDialog';
import './editing.css';

export const HOST_TEXTS = {
  keptTray: 'Changes that ended while the page was reloading',
  dismissKept: 'Dismiss',
  viewTray: 'Unresolved view outcomes',
  viewNote: ' This notice is memory-only. Inspect the original target before another change.',
  dismissView: 'Dismiss reconciled view notice',
  insertTray: 'Previous insertion outcomes',
  attemptedDocument: 'Attempted document',
  acknowledgeInsert: 'Acknowledge insertion outcome',
  namespaceTray: 'Unresolved namespace outcomes',
  namespaceNote:
    ' Refresh failed; this outcome has not been reconciled. The namespace may have changed. Reconnect to the intended target and inspect it before another request. No mutation was retried. This notice is memory-only and is lost on exit.',
  dismissNamespace: 'Dismiss reconciled notice',
  deleteTray: 'Previous deletion outcomes',
  deleteNote:
    ' Reconcile against a fresh unprojected query before another attempt. An unknown delete may have committed; never automatically retry.',
  acknowledgeDelete: 'Acknowledge outcome',
  deleteTitle: 'Delete document?',
  deleteQuestion: 'Permanently delete one document from ',
  deleteWarning:
    'The full original snapshot must still match. This cannot be undone. All query sessions on this connection will stop; loaded results are retained.',
  deleteButton: 'Delete document',
  draftsIntro:
    'Each document is saved separately. Review remains available after closing tabs or rerunning queries. Unsaved edits are lost when the app exits.',
  unsavedState: 'Unsaved changes',
  unknownDraft: 'The write may have committed. Do not retry.',
  conflictDraft: 'The document changed or was deleted. Save was not applied.',
  draftAdvice:
    ' Copy/review your proposed document, discard this draft, then rerun an unprojected query and reconcile against the server before editing again. ',
  targetChangedDraft:
    'Profile target changed. This draft belongs to the previous connection target and cannot be saved. Copy/review your edits, discard this draft, then load a fresh snapshot from the intended target. ',
  reviewDocument: 'Review document',
  discardChanges: 'Discard Changes',
  closeTabsTitle: 'Close tabs with unsaved changes?',
  closeTabsText: 'Changes remain available under Unsaved documents. They have not been saved to disk or MongoDB.',
  keepTabs: 'Keep tabs open',
  closeTabs: 'Close tabs and keep changes',
} as const;

export const EXIT_TEXTS = {
  title: 'Exit with unsaved document edits?',
  intro: 'Exiting permanently discards memory-only document drafts and unapplied editor text. No changes will be saved by exiting.',
  insertion:
    'New-document text and insertion outcomes are memory-only and will be lost on exit. Wait for any insert to finish and reconcile uncertain outcomes with the target collection.',
  namespace:
    'Namespace requests and feedback are memory-only and are lost on exit. Exiting does not confirm a pending request. A namespace mutation in progress must finish before exiting; reconcile uncertain outcomes before another attempt.',
  deletion:
    'Pending delete confirmations and deletion feedback are memory-only. Exiting does not confirm a delete. Reconcile any unknown outcome with the server before another attempt.',
  backup: 'A backup or restore is running. Keep the app open; finish or stop the job before exiting.',
  copy: 'A collection copy is running. Keep the app open; wait for it to finish or stop it before exiting.',
  transfer: 'A document import or export is running. Keep the app open; wait for it to finish or stop it before exiting.',
  shell: 'A shell script is running. Stop it or wait for it to finish before exiting.',
  stopShell: 'Stop shell scripts',
  otherWork: 'A document delete is in progress. Wait for it to finish before exiting.',
  changesInFlight: 'A change sent before the page was reloaded is still running. Wait for it to finish before exiting.',
  keptOutcomes:
    'Changes that ended while the page was reloading are listed until you dismiss them; exiting loses that list. Read each outcome before exiting.',
  writes: 'A document save or insert is in progress. Wait for it to finish before exiting.',
  keepOpen: 'Keep app open',
  exit: 'Discard edits and exit',
  exiting: 'Exiting...',
  listenFailed: 'Native close protection could not be installed. Keep the app open while editing. ',
  closeFailed: 'Could not close the window. Your drafts are retained. ',
} as const;

export type JobKind = 'backup' | 'copy' | 'transfer';

/**
 * The work of other features that keeps the window open: background jobs,
 * shell runs and an update being installed. Until a feature lands, its part
 * answers that nothing runs.
 */
export interface RunningWork {
  jobs(): readonly { kind: JobKind }[];
  /** Asks the back end now which jobs and scripts still run, so that `jobs` and `shellBusy` answer from its word; false when it did not answer. */
  refresh(): Promise<boolean>;
  shellBusy(): boolean;
  stopShell(): void;
  updateInstalling(): boolean;
}

/** What the model's slots can tell today: a shell run and the running background jobs. */
export function modelWork(model: WorkspaceModel): RunningWork {
  return {
    jobs: () => model.jobs.active(),
    // A job or a script the page no longer follows (a page loaded again) may still run.
    refresh: () =>
      Promise.all([model.jobs.refresh(), model.shell.refresh(), model.refreshKept()]).then((answers) => answers.every(Boolean)),
    shellBusy: () => model.shell.busy(),
    stopShell: () => {
      const runner = shellRunner(model);
      for (const [tabId, run] of [...runner.runs]) if (run.status === 'running') runner.stop(tabId);
    },
    updateInstalling: () => false,
  };
}

/** The desktop shell's window services; replaced in tests. */
export interface WindowServices {
  available(): boolean;
  listenClose(handler: () => void): Promise<() => Promise<void>>;
  destroy(): Promise<unknown>;
}

export const desktopWindow: WindowServices = {
  available: insideDesktop,
  listenClose: (handler) => listenWindowClose(() => handler()),
  // The window takes its page with it: the storage writes made just before
  // are handed over first. A web engine starved on a loaded machine may take
  // seconds to take them, so the window leaves the screen at once, as the
  // user asked, and the page goes on without it until then.
  destroy: () =>
    hideWindow()
      .catch(() => null)
      .then(() => storageHandedOver())
      .then(destroyWindow),
};

interface NamespaceNotice {
  id: string;
  database: string;
  collection?: string;
  newName?: string;
  command: string;
  status: string;
  error?: string;
}

export interface DocumentDraftsHostProps {
  model: WorkspaceModel;
  connectionName: (id: string) => string | undefined;
  work?: RunningWork;
  windowServices?: WindowServices;
}

const idText = (document: { type: string } & object) => documentIdSource(document as never) ?? '';

export function DocumentDraftsHost(props: DocumentDraftsHostProps): JSX.Element {
  /* eslint-disable solid/reactivity -- the host is mounted once with its model and services */
  const { model } = props;
  const work = props.work ?? modelWork(model);
  const windowServices = props.windowServices ?? desktopWindow;
  /* eslint-enable solid/reactivity */
  const [exitShown, setExitShown] = createSignal(false);
  // The registered dialogs hide while the exit question covers them.
  createRenderEffect(() => model.dialogs.hide(exitShown()));
  onCleanup(() => model.dialogs.hide(false));
  const [closing, setClosing] = createSignal(false);
  const [error, setError] = createSignal('');
  let gone = false;

  const read = <T,>(get: () => T) => (props.model.changes.read('work'), get());
  const name = (id: string) => props.connectionName(id) || id;
  const drafts = () => read(() => [...model.documentDrafts.values()]);

  const writesRunning = () =>
    read(
      () =>
        [...model.documentDrafts.values()].some((draft) => draft.status === 'saving') ||
        model.editor?.busy === true ||
        model.insertBusy(),
    );
  const inFlight = () => read(() => model.changesInFlight.length > 0);
  const otherRunning = () =>
    read(
      () =>
        model.changesInFlight.length > 0 ||
        model.deletion?.status === 'deleting' ||
        model.namespacePending() ||
        model.jobs.active().length > 0 ||
        work.jobs().length > 0 ||
        work.shellBusy() ||
        work.updateInstalling(),
    );

  /**
   * Destroys the window unless something is still being written or running.
   * `asked`: the back end has just said which jobs run.
   */
  const closeWindow = async (asked = false) => {
    if (writesRunning() || otherRunning() || closing()) return;
    setClosing(true);
    setError('');
    // A job the page no longer follows may still run: the back end has the last word.
    if (!asked) await work.refresh();
    if (gone) return;
    if (writesRunning() || otherRunning()) {
      setClosing(false);
      setExitShown(true);
      return;
    }
    // The window takes its page with it: what waits to be stored is written first.
    model.flush();
    try {
      await windowServices.destroy();
    } catch (failure) {
      if (!gone) setError(EXIT_TEXTS.closeFailed + failureText(failure));
    } finally {
      // A destroy that answered without taking the page leaves the guard usable again.
      if (!gone) setClosing(false);
    }
  };

  const onCloseRequest = () => {
    if (gone) return;
    // The question is decided on every key typed, also one still waiting in an editor.
    deliverPendingEdits();
    if (exitShown()) return;
    // The page's list of jobs can be behind the back end's (a page loaded
    // again, a list that left a job out): what still runs is asked now.
    // eslint-disable-next-line solid/reactivity -- the answer is read once, when it comes
    void work.refresh().then((answered) => {
      if (gone || exitShown()) return;
      if (answered && read(() => model.exitBlocker()) === '') void closeWindow(true);
      else setExitShown(true);
    });
  };

  const onBeforeUnload = (event: BeforeUnloadEvent) => {
    deliverPendingEdits();
    if (model.exitBlocker() === '') return;
    event.preventDefault();
    event.returnValue = '';
  };

  onMount(() => {
    window.addEventListener('beforeunload', onBeforeUnload);
    if (!windowServices.available()) return;
    windowServices.listenClose(onCloseRequest).then(
      (unlisten) => {
        if (gone) void unlisten().catch(() => {});
        else unlistenLater = unlisten;
      },
      (failure) => {
        if (!gone) setError(EXIT_TEXTS.listenFailed + failureText(failure));
      },
    );
  });
  let unlistenLater: (() => Promise<void>) | undefined;
  onCleanup(() => {
    gone = true;
    window.removeEventListener('beforeunload', onBeforeUnload);
    void unlistenLater?.().catch(() => {});
  });

  const dismissView = (notice: unknown) => {
    model.viewNotices = model.viewNotices.filter((entry) => entry !== notice);
    model.changed(false, { concerns: ['work'] });
  };
  const dismissNamespace = (notice: unknown) => {
    model.namespaceNotices = model.namespaceNotices.filter((entry) => entry !== notice);
    model.changed(false, { concerns: ['work'] });
  };
  const acknowledgeInsert = (notice: unknown) => {
    model.insertNotices = model.insertNotices.filter((entry) => entry !== notice);
    model.changed(false, { concerns: ['work'] });
  };

  const draftStateText = (draft: DocumentDraft) => (draft.status === 'draft' ? HOST_TEXTS.unsavedState : draft.status);

  // The exit question's paragraphs stay the same elements while the work behind them goes on: the question is
  // redrawn on every change of a running shell or job, and a button replaced under the pointer loses its click.
  const kinds = () => read(() => new Set(work.jobs().map((job) => job.kind)));
  const exitParagraphs = (): JSX.Element => (
    <>
      <Show when={read(() => model.insertion !== undefined || model.insertNotices.length > 0)}>
        <p>{EXIT_TEXTS.insertion}</p>
      </Show>
      <Show when={read(() => model.namespaceOperation !== undefined || model.namespaceNotices.length > 0)}>
        <p>{EXIT_TEXTS.namespace}</p>
      </Show>
      <Show when={read(() => model.deletion !== undefined)}>
        <p>{EXIT_TEXTS.deletion}</p>
      </Show>
      <Show when={kinds().has('backup')}>
        <p role="status">{EXIT_TEXTS.backup}</p>
      </Show>
      <Show when={kinds().has('copy')}>
        <p role="status">{EXIT_TEXTS.copy}</p>
      </Show>
      <Show when={kinds().has('transfer')}>
        <p role="status">{EXIT_TEXTS.transfer}</p>
      </Show>
      <Show when={read(() => work.shellBusy())}>
        <p role="status">
          {EXIT_TEXTS.shell}{' '}
          <button type="button" class="secondary-action" onClick={() => work.stopShell()}>
            {EXIT_TEXTS.stopShell}
          </button>
        </p>
      </Show>
      <Show
        when={otherRunning() && !inFlight() && kinds().size === 0 && read(() => model.jobs.active().length === 0 && !work.shellBusy())}
      >
        <p role="status">{EXIT_TEXTS.otherWork}</p>
      </Show>
      <Show when={inFlight()}>
        <p role="status">{EXIT_TEXTS.changesInFlight}</p>
      </Show>
      <Show when={read(() => model.keptNotices.length > 0)}>
        <p>{EXIT_TEXTS.keptOutcomes}</p>
      </Show>
      <Show when={writesRunning()}>
        <p role="status">{EXIT_TEXTS.writes}</p>
      </Show>
      <Show when={error()}>
        <p class="connection-error" role="alert">
          {error()}
        </p>
      </Show>
    </>
  );

  return (
    // The trays share one strip under the workspace that scrolls on its own; the dialogs open in their layer.
    // While it tells changes that ended during a reload the strip stays in sight: in a small window it
    // stands below the workspace, out of view, and nothing else would say that something was told.
    <div class="document-drafts-host" classList={{ telling: read(() => model.keptNotices.length > 0) }}>
      {/* 0 */}
      <Show when={read(() => model.keptNotices.length > 0)}>
        <section class="document-drafts" aria-label={HOST_TEXTS.keptTray}>
          <h3>{HOST_TEXTS.keptTray}</h3>
          <For each={read(() => [...model.keptNotices])}>
            {(notice) => (
              <div class="document-draft-notice">
                <p role="alert">
                  <Show when={notice.id} fallback={notice.text}>
                    {name(notice.id)} / {notice.database}
                    {notice.collection ? `.${notice.collection}` : ''}: {notice.text}
                  </Show>
                </p>
                <button type="button" class="secondary-action" onClick={() => model.dismissKeptOutcome(notice)}>
                  {HOST_TEXTS.dismissKept}
                </button>
              </div>
            )}
          </For>
        </section>
      </Show>
      {/* 1 */}
      <Show when={read(() => model.viewNotices.length > 0)}>
        <section class="document-drafts" aria-label={HOST_TEXTS.viewTray}>
          <h3>{HOST_TEXTS.viewTray}</h3>
          <For each={read(() => [...model.viewNotices])}>
            {(notice) => (
              <div role="alert" class="document-draft-notice">
                {String(notice)}
                {HOST_TEXTS.viewNote}{' '}
                <button type="button" class="secondary-action" onClick={() => dismissView(notice)}>
                  {HOST_TEXTS.dismissView}
                </button>
              </div>
            )}
          </For>
        </section>
      </Show>
      {/* 2 */}
      <Show when={read(() => model.insertion)} keyed>
        {(insertion) => (
          <InsertDocumentDialog insertion={insertion} model={model} connectionName={name(insertion.id)} hidden={exitShown()} />
        )}
      </Show>
      {/* 3 */}
      <Show when={read(() => model.insertNotices.length > 0)}>
        <section class="document-drafts" aria-label={HOST_TEXTS.insertTray}>
          <h3>{HOST_TEXTS.insertTray}</h3>
          <For each={read(() => [...model.insertNotices])}>
            {(notice) => (
              <div class="document-draft-notice">
                <p role="alert">
                  {name(notice.id)} / {notice.database}.{notice.collection}: {notice.error}{' '}
                  <Show when={notice.insertedId}>
                    {(id) => (
                      <>
                        Attempted _id: <code>{formatBsonSource(id(), 0, false)}</code>
                      </>
                    )}
                  </Show>
                </p>
                <details>
                  <summary>{HOST_TEXTS.attemptedDocument}</summary>
                  <pre>{notice.source}</pre>
                </details>
                <button type="button" class="secondary-action" onClick={() => acknowledgeInsert(notice)}>
                  {HOST_TEXTS.acknowledgeInsert}
                </button>
              </div>
            )}
          </For>
        </section>
      </Show>
      {/* 5 */}
      <Show when={read(() => model.namespaceNotices.length > 0)}>
        <section class="document-drafts" aria-label={HOST_TEXTS.namespaceTray}>
          <h3>{HOST_TEXTS.namespaceTray}</h3>
          <For each={read(() => [...model.namespaceNotices] as NamespaceNotice[])}>
            {(notice) => (
              <div class="document-draft-notice">
                <p role="alert">
                  {name(notice.id)} / {notice.database}
                  {notice.collection ? `.${notice.collection}` : ''}
                  {notice.newName ? ` → ${notice.database}.${notice.newName}` : ''}: {notice.command}, {notice.status}. {notice.error}
                  {HOST_TEXTS.namespaceNote}
                </p>
                <button type="button" class="secondary-action" onClick={() => dismissNamespace(notice)}>
                  {HOST_TEXTS.dismissNamespace}
                </button>
              </div>
            )}
          </For>
        </section>
      </Show>
      {/* 6 */}
      <Show when={read(() => model.deleteNotices.length > 0)}>
        <section class="document-drafts" aria-label={HOST_TEXTS.deleteTray}>
          <h3>{HOST_TEXTS.deleteTray}</h3>
          <For each={read(() => [...model.deleteNotices])}>
            {(notice) => (
              <div class="document-draft-notice">
                <p role="alert">
                  {name(notice.id)} / {notice.database}.{notice.collection} <code>{idText(notice.original)}</code>: {notice.status}.{' '}
                  {notice.error}
                  {HOST_TEXTS.deleteNote}
                </p>
                <button type="button" class="secondary-action" onClick={() => model.acknowledgeDeletion(notice.sequence)}>
                  {HOST_TEXTS.acknowledgeDelete}
                </button>
              </div>
            )}
          </For>
        </section>
      </Show>
      {/* 7; the deletion's progress and outcome are shown in its tab (DeletionNotice) */}
      <Show when={read(() => (model.deletion?.status === 'confirming' ? model.deletion : undefined))} keyed>
        {(deletion) => (
          <Show when={!exitShown()}>
            <ModalDialog title={HOST_TEXTS.deleteTitle} class="question-dialog" onClose={() => model.cancelDocumentDelete()}>
              <p>
                {HOST_TEXTS.deleteQuestion}
                <strong>
                  {name(deletion.id)} / {deletion.database}.{deletion.collection}
                </strong>
                ?
              </p>
              <p>
                _id: <code>{idText(deletion.original)}</code>
              </p>
              <p class="removal-warning">{HOST_TEXTS.deleteWarning}</p>
              <div class="connection-actions dialog-actions">
                <button type="button" class="secondary-action" onClick={() => model.cancelDocumentDelete()}>
                  Cancel
                </button>
                <button type="button" class="danger-action" onClick={() => void model.confirmDocumentDelete()}>
                  {HOST_TEXTS.deleteButton}
                </button>
              </div>
            </ModalDialog>
          </Show>
        )}
      </Show>
      {/* 9 */}
      <Show when={!exitShown() && error()}>
        <p class="connection-error" role="alert">
          {error()}
        </p>
      </Show>
      {/* 10 */}
      <Show when={drafts().length > 0}>
        <details class="document-drafts unsaved-documents">
          <summary>Unsaved documents ({drafts().length})</summary>
          <p>{HOST_TEXTS.draftsIntro}</p>
          <For each={drafts()}>
            {(draft) => {
              const status = () => read(() => draft.status);
              return (
                <div class="document-draft">
                  <p>
                    {name(draft.id)} /{' '}
                    <strong>
                      {draft.database}.{draft.collection}
                    </strong>{' '}
                    <code>{idText(draft.original)}</code> {draftStateText({ ...draft, status: status() })}
                  </p>
                  <Show when={status() === 'draft' && read(() => draft.error)}>
                    <p class="connection-error" role="alert">
                      {draft.error}
                    </p>
                  </Show>
                  <Show when={status() === 'conflict' || status() === 'unknown'}>
                    <p class="connection-error" role="alert">
                      {(status() === 'unknown' ? HOST_TEXTS.unknownDraft : HOST_TEXTS.conflictDraft) +
                        HOST_TEXTS.draftAdvice +
                        (read(() => draft.error) ?? '')}
                    </p>
                  </Show>
                  <Show when={status() === 'target-changed'}>
                    <p class="connection-error" role="alert">
                      {HOST_TEXTS.targetChangedDraft + (read(() => draft.error) ?? '')}
                    </p>
                  </Show>
                  <div class="connection-actions">
                    <button
                      type="button"
                      class="secondary-action"
                      disabled={status() === 'saving'}
                      onClick={() => model.reviewDraft(draft)}
                    >
                      {HOST_TEXTS.reviewDocument}
                    </button>
                    <button
                      type="button"
                      class="secondary-action"
                      disabled={status() === 'saving'}
                      onClick={() => model.discardDocument(draft.key)}
                    >
                      {HOST_TEXTS.discardChanges}
                    </button>
                  </div>
                </div>
              );
            }}
          </For>
        </details>
      </Show>
      {/* 11 */}
      <Show when={read(() => (model.editor && !model.editor.inline ? model.editor : undefined))} keyed>
        {(editor) => {
          const close = () => model.closeEditor(editor);
          return editor.rename ? (
            <RenamePropertyDialog editor={editor} model={model} connectionName={name(editor.id)} onClose={close} />
          ) : (
            <DocumentEditorDialog editor={editor} model={model} connectionName={name(editor.id)} onClose={close} />
          );
        }}
      </Show>
      {/* 12 */}
      <Show when={read(() => model.pendingClose)}>
        <Question
          title={HOST_TEXTS.closeTabsTitle}
          keep={HOST_TEXTS.keepTabs}
          onKeep={() => {
            model.pendingClose = undefined;
            model.changed(false, { concerns: ['work'] });
          }}
          go={HOST_TEXTS.closeTabs}
          tone="primary"
          onGo={() => {
            const action = model.pendingClose;
            model.pendingClose = undefined;
            model.changed(false, { concerns: ['work'] });
            action?.();
          }}
        >
          {HOST_TEXTS.closeTabsText}
        </Question>
      </Show>
      {/* 13 */}
      <Show when={exitShown()}>
        <ModalDialog
          title={EXIT_TEXTS.title}
          class="question-dialog exit-dialog"
          onClose={() => {
            if (!closing()) setExitShown(false);
          }}
        >
          <p>{EXIT_TEXTS.intro}</p>
          {exitParagraphs()}
          <div class="connection-actions dialog-actions">
            <button type="button" class="secondary-action" disabled={closing()} onClick={() => setExitShown(false)}>
              {EXIT_TEXTS.keepOpen}
            </button>
            <button
              type="button"
              class="danger-action"
              disabled={writesRunning() || otherRunning() || closing()}
              onClick={() => void closeWindow()}
            >
              {closing() ? EXIT_TEXTS.exiting : EXIT_TEXTS.exit}
            </button>
          </div>
        </ModalDialog>
      </Show>
    </div>
  );
}
