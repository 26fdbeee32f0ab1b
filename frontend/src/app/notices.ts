// The licence notices are large: they are loaded only when first shown.
export interface NoticesData {
  schemaVersion: number;
  scope: string;
  inputs: unknown[];
  components: unknown[];
  texts: Record<string, string>;
}

let pending: Promise<NoticesData> | undefined;

export function loadNotices(): Promise<NoticesData> {
  pending ??= import('virtual:velnor-notices').then((module) => module.notices as NoticesData);
  return pending;
}
