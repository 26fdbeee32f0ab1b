// The explorer as the workspace's views place it: beside the editor area, with
// the splitter that sizes it, and the search a named workspace shares between
// its members. The explorer registers its views when the application starts;
// the workspace only knows what they are given.
import type { Component } from 'solid-js';

export type SingleClick = 'select' | 'existing' | 'open';
export type DoubleClick = 'reuse' | 'new';

/** Which databases and collections a connection inside a named workspace shows. */
export interface Membership {
  mode: 'all' | 'selection' | 'regex';
  showsDatabase(database: string): boolean;
  showsCollection(database: string, collection: string): boolean;
}

/** How a workspace's explorer behaves where it is shown. */
export interface ExplorerOptions {
  membership?: Membership;
  explorerClicks?: { explorerSingleClick?: SingleClick; explorerDoubleClick?: DoubleClick };
  syncExplorer?: boolean;
  explorerSearch?: { value: string; onChange: (value: string) => void };
  onExplorerMatch?: (matches: boolean) => void;
  explorerToolbarTarget?: HTMLElement;
}

/** What the explorer is given; `M` is the workspace model. */
export interface ExplorerViewProps<M> extends ExplorerOptions {
  /** A saved connection id, or "workspace:" and a named workspace's id. */
  id: string;
  model: M;
  pane?: 'explorer' | 'editor';
  /** The workspace the explorer opens tabs into. */
  owner: string;
  connectionName: (id: string) => string;
  connectionColor: (id: string) => string | undefined;
}

export interface ExplorerSizing {
  width: number;
  resize: (width: number) => void;
}

/** The explorer's views, as the explorer registers them. */
export interface ExplorerViews<M> {
  Explorer: Component<ExplorerViewProps<M>>;
  Splitter: Component<{ sizing: ExplorerSizing }>;
  Search: Component<{ value: string; onChange: (value: string) => void }>;
}
