// Release notes: the Markdown-like text of the release history and of an
// update's notes, read into sections the release-notes dialog shows.
//
//   ## 1.2.3 — 2026-01-31        a release (em dash), its body up to the next one
//   ### Fixed                    a category; "Highlights" holds articles
//   #### Title                   a highlight article (inside "Highlights")
//   - text / * text              a change of the current category
//   other lines                  paragraphs, joined with spaces
//   `code`                       shown as code

export interface ReleaseHighlight {
  title: string;
  body: string;
}

export interface ReleaseChange {
  category: string;
  text: string;
}

export interface ReleaseNotes {
  version: string;
  date?: string;
  headline: string;
  highlights: ReleaseHighlight[];
  changes: ReleaseChange[];
}

export type ReleaseCategoryKind = 'new' | 'improved' | 'fix' | 'security' | 'note';

const RELEASE_HEADING = /^## (\d+\.\d+\.\d+) \u2014 (\d{4}-\d{2}-\d{2})\s*$/;
const VERSION = /^\d+\.\d+\.\d+$/;

/** True for three dot-separated numbers. */
export function isPlainVersion(text: string | undefined | null): text is string {
  return typeof text === 'string' && VERSION.test(text);
}

function lines(text: string): string[] {
  return text.split(/\r?\n/);
}

export function parseReleaseNotes(version: string, body: string, date?: string): ReleaseNotes {
  const notes: ReleaseNotes = { version, headline: '', highlights: [], changes: [] };
  if (date !== undefined) notes.date = date;
  let category = 'Notes';
  let highlights = false;
  let paragraph: string[] = [];

  const finish = () => {
    if (paragraph.length === 0) return;
    const text = paragraph.join(' ');
    paragraph = [];
    const last = notes.highlights[notes.highlights.length - 1];
    if (highlights && last) last.body = last.body === '' ? text : `${last.body}\n\n${text}`;
    else if (notes.headline === '' && notes.changes.length === 0 && category === 'Notes') notes.headline = text;
    else notes.changes.push({ category, text });
  };

  for (const line of lines(body)) {
    if (line.startsWith('### ')) {
      finish();
      category = line.slice(4).trim();
      highlights = category === 'Highlights';
    } else if (highlights && line.startsWith('#### ')) {
      finish();
      notes.highlights.push({ title: line.slice(5).trim(), body: '' });
    } else if (line.startsWith('- ') || line.startsWith('* ')) {
      finish();
      notes.changes.push({ category: highlights ? 'Notes' : category, text: line.slice(2).trim() });
    } else if (line.trim() !== '') {
      const last = notes.changes[notes.changes.length - 1];
      // An indented line right after a list item continues that item.
      if (/^\s/.test(line) && last && !highlights && paragraph.length === 0) last.text += ` ${line.trim()}`;
      else paragraph.push(line.trim());
    } else {
      finish();
    }
  }
  finish();
  return notes;
}

/** One section per release heading, in text order. */
export function parseChangelog(text: string): ReleaseNotes[] {
  const all = lines(text);
  const headings: { index: number; version: string; date: string }[] = [];
  all.forEach((line, index) => {
    const match = RELEASE_HEADING.exec(line);
    if (match) headings.push({ index, version: match[1], date: match[2] });
  });
  return headings.map((heading, position) => {
    const end = position + 1 < headings.length ? headings[position + 1].index : all.length;
    return parseReleaseNotes(heading.version, all.slice(heading.index + 1, end).join('\n'), heading.date);
  });
}

function versionParts(version: string): number[] {
  const parts = version.replace(/^v/, '').split(/[.-]/);
  return [0, 1, 2].map((index) => {
    const part = parts[index];
    return part !== undefined && /^\d+$/.test(part) ? Number(part) : 0;
  });
}

/** Negative when `a` is older than `b`, zero when equal, positive when newer; a suffix after the third number is ignored. */
export function compareVersions(a: string, b: string): number {
  const left = versionParts(a);
  const right = versionParts(b);
  for (let index = 0; index < 3; index++) {
    const difference = left[index] - right[index];
    if (difference !== 0) return difference;
  }
  return 0;
}

export function releaseCategoryKind(category: string): ReleaseCategoryKind {
  switch (category) {
    case 'New':
    case 'Added':
      return 'new';
    case 'Improved':
      return 'improved';
    case 'Fixes':
    case 'Fixed':
      return 'fix';
    case 'Security':
      return 'security';
    default:
      return 'note';
  }
}
