// One release of the release-notes dialog: a collapsible section whose
// summary names the version, its badges, its change count and its date.
import { For, Index, Show, type JSX } from 'solid-js';
import { releaseCategoryKind, type ReleaseNotes } from './releaseNotes';
import { counted } from '../kit/counted';

export const NOTES_UNAVAILABLE = 'Release notes are not available for this version.';

/** The first ten characters of `date` as a calendar date in the user's locale; empty when unreadable. */
export function releaseDateText(date: string | undefined): string {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec((date ?? '').slice(0, 10));
  if (!match) return '';
  const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
  const local = new Date(year, month - 1, day);
  if (local.getFullYear() !== year || local.getMonth() !== month - 1 || local.getDate() !== day) return '';
  return local.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}

/** Text with its backtick-delimited parts shown as code. */
export function InlineCode(props: { text: string }): JSX.Element {
  // By position: whether a part is code follows from its place, which a new
  // text may give to a part seen before at another.
  return <Index each={props.text.split('`')}>{(part, index) => (index % 2 === 1 ? <code>{part()}</code> : <>{part()}</>)}</Index>;
}

export interface ReleaseSectionProps {
  notes: ReleaseNotes;
  expanded: boolean;
  installed: boolean;
  available: boolean;
}

export function ReleaseSection(props: ReleaseSectionProps): JSX.Element {
  const count = () => props.notes.changes.length;
  const empty = () => props.notes.headline === '' && props.notes.highlights.length === 0 && count() === 0;
  return (
    <details class="release-section" open={props.expanded}>
      <summary>
        <strong>{`v${props.notes.version}`}</strong>
        <Show when={props.installed}>
          <span class="release-badge installed">Installed</span>
        </Show>
        <Show when={props.available}>
          <span class="release-badge available">Available</span>
        </Show>
        <span class="release-count">{counted(count(), 'change')}</span>
        <Show when={releaseDateText(props.notes.date)}>
          {(date) => <time datetime={props.notes.date?.slice(0, 10)}>{date()}</time>}
        </Show>
      </summary>
      <div class="release-content">
        <Show when={!empty()} fallback={<p class="release-empty">{NOTES_UNAVAILABLE}</p>}>
          <Show when={props.notes.headline}>
            <p class="release-headline">
              <InlineCode text={props.notes.headline} />
            </p>
          </Show>
          <Show when={props.notes.highlights.length > 0}>
            <div class="release-highlights">
              <For each={props.notes.highlights}>
                {(highlight) => (
                  <article>
                    <h4>
                      <InlineCode text={highlight.title} />
                    </h4>
                    <For each={highlight.body === '' ? [] : highlight.body.split('\n\n')}>
                      {(paragraph) => (
                        <p>
                          <InlineCode text={paragraph} />
                        </p>
                      )}
                    </For>
                  </article>
                )}
              </For>
            </div>
          </Show>
          <Show when={count() > 0}>
            <ul class="release-changes">
              <For each={props.notes.changes}>
                {(change) => (
                  <li>
                    <span class="release-badge" data-category={releaseCategoryKind(change.category)}>
                      {change.category}
                    </span>
                    <span>
                      <InlineCode text={change.text} />
                    </span>
                  </li>
                )}
              </For>
            </ul>
          </Show>
        </Show>
      </div>
    </details>
  );
}
