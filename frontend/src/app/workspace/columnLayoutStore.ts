// The result columns chosen per collection, with their order and widths, kept
// in each workspace record's `collectionSettings` and stored with it. The
// store reads the records through the lookup it is given and tells no reader:
// a change reports whether it altered anything, and whoever made it says what
// changed.
import { sameJson } from './json';
import { clampColumnWidth, defaultColumnWidth } from './queryDefaults';
import { fieldColumn, type CollectionSettings, type ResultColumn, type WorkspaceRecord } from './storedWorkspace';

export interface ColumnLayoutChange {
  order?: string[];
  width?: { id: string; width: number };
}

/** What the column-layout store offers its users. */
export interface ColumnLayouts {
  /** A collection's column record in a workspace, if it has one. */
  columnSettings(key: string, database: string, collection: string): CollectionSettings | undefined;
  /** The result columns chosen for a collection. */
  columns(key: string, database: string, collection: string): ResultColumn[];
  /** Moves or resizes field columns; true when the record changed. */
  setColumnLayout(key: string, database: string, collection: string, change: ColumnLayoutChange): boolean;
  /** Adds or removes a field's column; "_id" always shows and is not a column. True when the record changed. */
  toggleColumn(key: string, database: string, collection: string, field: string): boolean;
}

export class ColumnLayoutStore implements ColumnLayouts {
  /** `workspace` finds the record of a workspace key. */
  constructor(private readonly workspace: (key: string) => WorkspaceRecord | undefined) {}

  columnSettings(key: string, database: string, collection: string): CollectionSettings | undefined {
    return this.workspace(key)?.collectionSettings?.find((entry) => entry.database === database && entry.collection === collection);
  }

  columns(key: string, database: string, collection: string): ResultColumn[] {
    return this.columnSettings(key, database, collection)?.columns ?? [];
  }

  setColumnLayout(key: string, database: string, collection: string, change: ColumnLayoutChange): boolean {
    const record = this.workspace(key);
    if (!record) return false;
    const { order, width } = change;
    if (order && (new Set(order).size !== order.length || order.some((id) => !id.startsWith('field:')))) return false;
    if (width && (!width.id.startsWith('field:') || !Number.isFinite(width.width))) return false;
    const existing = this.columnSettings(key, database, collection);
    const newOrder = order ? [...order, ...(existing?.order ?? []).filter((id) => !order.includes(id))] : undefined;
    const orderChanged = newOrder !== undefined && !sameJson(newOrder, existing?.order);
    const clamped = width ? clampColumnWidth(width.width) : undefined;
    const storedWidth = width ? (existing?.widths?.find((entry) => entry.id === width.id)?.width ?? defaultColumnWidth) : 0;
    const widthChanged = width !== undefined && clamped !== storedWidth;
    if (!orderChanged && !widthChanged) return false;
    const settings = existing ?? this.addColumnSettings(record, database, collection);
    if (orderChanged) settings.order = newOrder;
    if (widthChanged) {
      const widths = (settings.widths ?? []).filter((entry) => entry.id !== width!.id);
      widths.push({ id: width!.id, width: clamped! });
      settings.widths = widths;
    }
    return true;
  }

  toggleColumn(key: string, database: string, collection: string, field: string): boolean {
    const record = this.workspace(key);
    if (!record || field === '_id') return false;
    const settings = this.columnSettings(key, database, collection) ?? this.addColumnSettings(record, database, collection);
    const column = fieldColumn(field);
    const index = settings.columns.findIndex((candidate) => candidate.id === column.id);
    if (index >= 0) settings.columns.splice(index, 1);
    else settings.columns.push(column);
    return true;
  }

  private addColumnSettings(record: WorkspaceRecord, database: string, collection: string): CollectionSettings {
    const settings: CollectionSettings = { database, collection, columns: [] };
    (record.collectionSettings ??= []).push(settings);
    return settings;
  }
}
