// Document editing joins the workspace when the application starts: its flows
// (drafts, the open editor, saves, inserts, deletes and bulk changes) work on
// the model's own records, and the model answers through them.
import type { DocumentEditWork } from '../workspace/documentEditState';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import * as edits from './documentEdits';

/** Gives the model the document edits' flows over itself. */
export function registerDocumentEdits(model: WorkspaceModel): void {
  const work: DocumentEditWork = {
    documentKey: edits.documentKey,
    documentDraft: (id, database, collection, document) => edits.documentDraft(model, id, database, collection, document),
    immediatePropertySave: (id, database, collection, document) =>
      edits.immediatePropertySave(model, id, database, collection, document),
    setImmediatePropertySave: (id, database, collection, document, value) =>
      edits.setImmediatePropertySave(model, id, database, collection, document, value),
    targetChanged: (id) => edits.targetChanged(model, id),
    guardClose: (key, tabs, retry) => edits.guardClose(model, key, tabs, retry),
    documentEditReason: (id, tab, document) => edits.documentEditReason(model, id, tab, document),
    openDocumentEditor: (id, tab, document, path, inline, rename) =>
      edits.openDocumentEditor(model, id, tab, document, path, inline, rename),
    openPropertyRename: (id, tab, document, path) => edits.openPropertyRename(model, id, tab, document, path),
    closeEditor: (editor) => edits.closeEditor(model, editor),
    beginInlineEdit: (id, tab, document, path, readRevision) => edits.beginInlineEdit(model, id, tab, document, path, readRevision),
    reviewDraft: (draft) => edits.reviewDraft(model, draft),
    stageDocument: (editor, value) => edits.stageDocument(model, editor, value),
    discardDocument: (key) => edits.discardDocument(model, key),
    saveDocument: (key) => edits.saveDocument(model, key),
    cancelNamespace: (draft, saveStatus) => edits.cancelNamespace(model, draft, saveStatus),
    documentInsertReason: (id, database, collection) => edits.documentInsertReason(model, id, database, collection),
    documentDuplicateReason: (id, tab, document) => edits.documentDuplicateReason(model, id, tab, document),
    requestDocumentInsert: (id, database, collection, duplicate) =>
      edits.requestDocumentInsert(model, id, database, collection, duplicate),
    insertionTargetCurrent: (insertion) => edits.insertionTargetCurrent(model, insertion),
    closeDocumentInsert: () => edits.closeDocumentInsert(model),
    confirmDocumentInsert: () => edits.confirmDocumentInsert(model),
    documentDeleteReason: (id, tab, document) => edits.documentDeleteReason(model, id, tab, document),
    requestDocumentDelete: (id, tab, document) => edits.requestDocumentDelete(model, id, tab, document),
    cancelDocumentDelete: () => edits.cancelDocumentDelete(model),
    confirmDocumentDelete: () => edits.confirmDocumentDelete(model),
    acknowledgeDeletion: (sequence) => edits.acknowledgeDeletion(model, sequence),
    bulkPath: edits.bulkPath,
    bulkUpdateReason: (editor, scope) => edits.bulkUpdateReason(model, editor, scope),
    countBulkUpdate: (editor, scope) => edits.countBulkUpdate(model, editor, scope),
    countBulkRename: (editor, scope, name) => edits.countBulkRename(model, editor, scope, name),
    applyBulkUpdate: (editor, scope, value) => edits.applyBulkUpdate(model, editor, scope, value),
    applyBulkRename: (editor, scope, name) => edits.applyBulkRename(model, editor, scope, name),
  };
  model.documentEdits = work;
}
