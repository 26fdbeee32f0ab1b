// The licence notices of the components the program is built from. They are
// large, so they travel as a module of their own, imported only when first
// shown; the script environment keeps it for the life of the page.

/** One file of a component: its path in the component's source and the key of its text. */
export interface NoticeFile {
  path: string;
  text: string;
}

export interface NoticeComponent {
  id: string;
  name: string;
  version: string;
  kind: string;
  platforms?: string[];
  license: string;
  source: string;
  integrity?: string;
  note?: string;
  notices: NoticeFile[];
  sourceFiles?: NoticeFile[];
}

export interface NoticesData {
  schemaVersion: number;
  scope: string;
  /** Build input path → SHA-256 of the file, as generated. */
  inputs: Record<string, string>;
  components: NoticeComponent[];
  /** SHA-256 of the text's UTF-8 bytes → the text. */
  texts: Record<string, string>;
}

/** One shared text and every component (with the paths) that names it. */
export interface NoticeGroup {
  text: string;
  uses: { component: NoticeComponent; paths: string[] }[];
}

let pending: Promise<NoticesData> | undefined;

/** The notices module's data; a failed import is tried again on the next call. */
export function loadNotices(): Promise<NoticesData> {
  pending ??= import('virtual:velnor-notices').then(
    (module) => module.notices as NoticesData,
    (error: unknown) => {
      pending = undefined;
      throw error;
    },
  );
  return pending;
}

/**
 * The notices grouped by text: groups in the order their texts are first
 * named, components within a group in component order, and one use per
 * component holding every path under which it names the text.
 */
export function groupNotices(notices: NoticesData): NoticeGroup[] {
  const groups = new Map<string, NoticeGroup>();
  for (const component of notices.components) {
    for (const notice of component.notices) {
      let group = groups.get(notice.text);
      if (!group) {
        group = { text: notice.text, uses: [] };
        groups.set(notice.text, group);
      }
      const use = group.uses.find((known) => known.component.id === component.id);
      if (use) use.paths.push(notice.path);
      else group.uses.push({ component, paths: [notice.path] });
    }
  }
  return [...groups.values()];
}
