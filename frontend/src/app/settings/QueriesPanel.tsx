// The queries panel: filter editing and per-query memory limits.
import { For, type JSX } from 'solid-js';
import { effectiveFilterMode, filterModeNames, filterModes, type FilterMode } from '../values/displayOptions';
import { defaultResultBudgetMib, resultBudgetChoices } from '../workspace/queryDefaults';
import type { UserSettings } from './UserSettings';
import { ChoiceSelect, Checkbox, Help, type PanelProps, Field } from './settingsControls';

export function QueriesPanel(props: PanelProps): JSX.Element {
  const enabled = () => props.settings().enabledFilterModes ?? filterModeNames;
  const toggle = (mode: FilterMode, on: boolean) => {
    const next = new Set(enabled());
    if (on) next.add(mode);
    else next.delete(mode);
    props.set(
      'enabledFilterModes',
      filterModeNames.filter((name) => next.has(name)),
    );
  };
  return (
    <>
      <fieldset class="settings-group">
        <legend>Enabled filter modes</legend>
        <For each={filterModes}>
          {(entry) => (
            <Checkbox
              label={entry.label}
              accessibleName={`${entry.label} filter mode`}
              checked={enabled().includes(entry.mode)}
              disabled={enabled().length === 1 && enabled()[0] === entry.mode}
              onToggle={(checked) => toggle(entry.mode, checked)}
            />
          )}
        </For>
        <Help>
          Keep at least one mode enabled. Changes apply to all workspaces. If a filter cannot be converted, Source remains available to
          correct it.
        </Help>
      </fieldset>
      <Field for="default-filter-mode" label="Default query mode">
        <ChoiceSelect
          id="default-filter-mode"
          describedBy="default-filter-mode-help"
          choices={filterModes
            .filter((entry) => enabled().includes(entry.mode))
            .map((entry) => ({ value: entry.mode, text: entry.label }))}
          value={effectiveFilterMode(props.settings().defaultFilterMode, props.settings().enabledFilterModes)}
          onChoose={(value) => props.set('defaultFilterMode', value as FilterMode)}
        />
        <Help id="default-filter-mode-help">
          New query editors open in this mode. Existing editors remember their selected mode. Disabling the default selects the first
          enabled mode instead.
        </Help>
      </Field>
      <Field for="result-budget" label="Maximum result size per query">
        <ChoiceSelect
          id="result-budget"
          describedBy="result-budget-help"
          choices={resultBudgetChoices.map((size) => ({
            value: String(size),
            text: `${size} MB${size === defaultResultBudgetMib ? ' (default)' : ''}`,
          }))}
          value={String(props.settings().resultBudgetMib ?? defaultResultBudgetMib)}
          onChoose={(value) => props.set('resultBudgetMib', Number(value) as UserSettings['resultBudgetMib'])}
        />
        <Help id="result-budget-help">
          A query loads up to its row limit unless its results reach this size first. Sizes are of the results as Velnor holds them,
          which is typically 1.5 to 3 times their size in MongoDB. Each tab keeps its own results in memory: 128 MB of results can use
          around 300 to 850 MB, and 256 MB over 1 GB on Linux. Applies to queries run after changing it.
        </Help>
      </Field>
    </>
  );
}
