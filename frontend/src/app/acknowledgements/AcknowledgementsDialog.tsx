// "Third-party software": the acknowledgements of the open-source projects the
// program is built with, and, fetched on first request, the full licence
// notices and the covered source files. Every value is inserted as text.
import { For, Match, Show, Switch, createMemo, createSignal, onMount, type JSX } from 'solid-js';
import { ModalDialog } from '../kit/ModalDialog';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import { groupNotices, loadNotices, type NoticeFile, type NoticesData } from '../notices';
import './acknowledgements.css';

export const ACKNOWLEDGEMENTS_TITLE = 'Third-party software';
export const NOTICES_LOAD_FAILED =
  'Could not load the bundled notices. The installed resources also contain third-party/notices.json.';

type View = 'overview' | 'notices' | 'source';

declare module '../dialogs/DialogRegistry' {
  interface DialogRequests {
    acknowledgements: true;
  }
}

export interface AcknowledgementsDialogProps {
  onClose: () => void;
  /** Set while the application's exit question covers the dialog. */
  hidden?: boolean;
  /** Where the notices come from; the notices module unless a test says otherwise. */
  load?: () => Promise<NoticesData>;
}

/** Runs `step` once the current task has finished. */
const afterTask = (step: () => void) => setTimeout(step);

export function AcknowledgementsDialog(props: AcknowledgementsDialogProps): JSX.Element {
  const [view, setView] = createSignal<View>('overview');
  const [requested, setRequested] = createSignal(false);
  const [failed, setFailed] = createSignal(false);
  const [data, setData] = createSignal<NoticesData>();
  const groups = createMemo(() => {
    const loaded = data();
    return loaded ? groupNotices(loaded) : [];
  });
  let fullButton: HTMLButtonElement | undefined;
  let sourceButton: HTMLButtonElement | undefined;

  const choose = (next: View) => {
    setView(next);
    if (requested()) return;
    setRequested(true);
    (props.load ?? loadNotices)().then(setData, () => setFailed(true));
  };
  const back = () => {
    const left = view();
    setView('overview');
    afterTask(() => {
      const target = left === 'source' ? sourceButton : fullButton;
      if (target?.isConnected) target.focus();
    });
  };

  return (
    <ModalDialog title={ACKNOWLEDGEMENTS_TITLE} class="third-party-dialog" hidden={props.hidden} onClose={props.onClose}>
      <Switch>
        <Match when={view() === 'overview'}>
          <p>
            Velnor is built with the help of open-source projects, among them WebKitGTK and GTK for its desktop window, SolidJS for its
            interface, CodeMirror and Lezer for its editors, the MongoDB C Driver (libmongoc and libbson) for talking to servers,
            Boost.Asio for its asynchronous runtime and Boost.JSON for serialisation.
          </p>
          <p>Our themes adapt the Tokyo Night, Gruvbox and Catppuccin palettes. Thank you to their authors and contributors.</p>
          <p>Their licence terms apply. Full notices and covered source are available offline.</p>
          <div class="third-party-options">
            <button ref={fullButton} type="button" class="secondary-action" onClick={() => choose('notices')}>
              View full third-party notices
            </button>
            <button ref={sourceButton} type="button" class="secondary-action" onClick={() => choose('source')}>
              Covered source
            </button>
          </div>
        </Match>
        <Match when={failed()}>
          <p class="connection-error" role="alert">
            {NOTICES_LOAD_FAILED}
          </p>
        </Match>
        <Match when={data()}>
          {(loaded) => (
            <Show when={view()} keyed>
              {(shown) => (
                <NoticesArticle label={shown === 'source' ? 'Covered source' : 'Full third-party notices'}>
                  <Show when={shown === 'source'} fallback={<FullNotices data={loaded()} groups={groups()} />}>
                    <CoveredSource data={loaded()} />
                  </Show>
                </NoticesArticle>
              )}
            </Show>
          )}
        </Match>
        <Match when={true}>
          <p class="job-meta" role="status">
            Loading bundled notices…
          </p>
        </Match>
      </Switch>
      <div class="connection-actions dialog-actions">
        <button type="button" class="secondary-action" onClick={() => props.onClose()}>
          Close
        </button>
        <Show when={view() !== 'overview'}>
          <button type="button" class="secondary-action" onClick={back}>
            Back to acknowledgements
          </button>
        </Show>
      </div>
    </ModalDialog>
  );
}

/** The scrolling text of a view; it takes focus each time it appears. */
function NoticesArticle(props: { label: string; children: JSX.Element }): JSX.Element {
  let article!: HTMLElement;
  onMount(() =>
    afterTask(() => {
      if (article.isConnected) article.focus();
    }),
  );
  return (
    <article ref={article} class="third-party-text" tabindex="0" aria-label={props.label}>
      {props.children}
    </article>
  );
}

function FullNotices(props: { data: NoticesData; groups: ReturnType<typeof groupNotices> }): JSX.Element {
  return (
    <>
      <h3>Full third-party notices</h3>
      <p>
        Identical notice texts are shown once, with the components and original files to which they apply. Copyright notices and
        licence wording are retained in full.
      </p>
      <p>{props.data.scope}</p>
      <For each={props.groups}>
        {(group, index) => (
          <section class="third-party-notice">
            <h4>{`Notice ${index() + 1}`}</h4>
            <For each={group.uses}>
              {(use) => (
                <div class="third-party-attribution">
                  <strong>{`${use.component.name} \u2014 ${use.component.version}`}</strong>
                  <p>
                    {`Licence: ${use.component.license}`}
                    <br />
                    {`Source: ${use.component.source}`}
                    <br />
                    {`Files: ${use.paths.join(', ')}`}
                  </p>
                  <Show when={use.component.platforms}>{(platforms) => <p>{`Platforms: ${platforms().join(', ')}`}</p>}</Show>
                  <Show when={use.component.note}>{(note) => <p>{note()}</p>}</Show>
                </div>
              )}
            </For>
            <pre>{props.data.texts[group.text]}</pre>
          </section>
        )}
      </For>
    </>
  );
}

function CoveredSource(props: { data: NoticesData }): JSX.Element {
  const covered = () => props.data.components.filter((component) => (component.sourceFiles?.length ?? 0) > 0);
  return (
    <>
      <h3>Covered source</h3>
      <p>
        These unmodified upstream files are bundled offline under their respective licences, independently of Velnor’s freeware terms.
        Source archive URLs are also provided for reference.
      </p>
      <p>
        Download links for native-library and installer source, plus library replacement instructions, are included in the full
        third-party notices.
      </p>
      <For each={covered()}>
        {(component) => (
          <section class="third-party-notice">
            <h4>{`${component.name} \u2014 ${component.version}`}</h4>
            <p>
              {`Licence: ${component.license}`}
              <br />
              {`Source: ${component.source}`}
            </p>
            <For each={component.sourceFiles}>{(file) => <SourceFile file={file} texts={props.data.texts} />}</For>
          </section>
        )}
      </For>
    </>
  );
}

/** A covered file: its text is in the document only while its disclosure is open. */
function SourceFile(props: { file: NoticeFile; texts: Record<string, string> }): JSX.Element {
  const [open, setOpen] = createSignal(false);
  return (
    <details on:toggle={(event) => setOpen((event.currentTarget as HTMLDetailsElement).open)}>
      <summary>{props.file.path}</summary>
      <Show when={open()}>
        <pre>{props.texts[props.file.text]}</pre>
      </Show>
    </details>
  );
}

/**
 * Registers the dialog with the frame's dialogs, opened by the release-notes
 * dialog's "Third-party software". Answers the unregistration.
 */
export function registerAcknowledgements(model: Pick<WorkspaceModel, 'dialogs'>): () => void {
  const [opening, setOpening] = createSignal<object | undefined>(undefined);
  return model.dialogs.register({
    name: 'acknowledgements',
    open: () => {
      if (opening() === undefined) setOpening({});
    },
    current: opening,
    clear: () => setOpening(undefined),
    render: (_opening, close, hidden) => <AcknowledgementsDialog hidden={hidden()} onClose={close} />,
  });
}
