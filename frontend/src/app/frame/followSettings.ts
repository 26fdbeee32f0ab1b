// The settings the frame applies outside its own element: the shell path,
// the immediate property save and the result budget the model runs with,
// and the page-wide representation of legacy UUIDs.
import { createRenderEffect, type Accessor } from 'solid-js';
import type { UserSettings } from '../settings/UserSettings';
import { setActiveLegacyUuidRepresentation } from '../values/legacyUuid';
import { defaultResultBudgetMib } from '../workspace/queryDefaults';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';

/** Keeps the model and the page current with the settings for as long as the caller lives. */
export function followSettings(model: WorkspaceModel, settings: Accessor<UserSettings>): void {
  createRenderEffect(() => {
    const current = settings();
    const mongoshPath = current.mongoshPath || 'mongosh';
    const immediatePropertySave = current.immediatePropertySave ?? true;
    const resultBudgetMib = current.resultBudgetMib ?? defaultResultBudgetMib;
    if (
      model.mongoshPath === mongoshPath &&
      model.defaultImmediatePropertySave === immediatePropertySave &&
      model.resultBudgetMib === resultBudgetMib
    )
      return;
    model.mongoshPath = mongoshPath;
    model.defaultImmediatePropertySave = immediatePropertySave;
    model.resultBudgetMib = resultBudgetMib;
    // Read by the tabs' and dialogs' edit and run rules, all of which read the open work.
    model.changed(false, { concerns: ['work'] });
  });
  createRenderEffect(() => setActiveLegacyUuidRepresentation(settings().legacyUuidRepresentation));
}
