// The documents panel: how values are displayed and edited.
import { Show, type JSX } from 'solid-js';
import { legacyUuidLabels, legacyUuidRepresentations } from '../values/legacyUuid';
import { isValidSummaryTemplate } from '../values/valueSummary';
import { Checkbox, Help, type PanelProps, MemberSelect, Field } from './settingsControls';

export const SUMMARY_TEMPLATE_ERROR_TEXT =
  'Use at most 512 characters and no control characters except tabs and line breaks. The last valid template remains applied.';

export function DocumentsPanel(props: PanelProps & { template: () => string; setTemplate: (text: string) => void }): JSX.Element {
  const templateValid = () => isValidSummaryTemplate(props.template());
  return (
    <>
      <Checkbox
        id="truncate-strings"
        label="Truncate string values to one line"
        checked={props.settings().truncateStrings !== false}
        describedBy="truncate-strings-help"
        onToggle={(checked) => props.set('truncateStrings', checked)}
      />
      <Help id="truncate-strings-help">
        Enabled by default. Long strings in document tables and trees end with an ellipsis; hover to see the full string. Turn off to
        wrap strings. Copying, editing and JSON source always retain the complete value.
      </Help>
      <MemberSelect
        {...props}
        member="legacyUuidRepresentation"
        id="legacy-uuid-representation"
        label="Legacy UUID representation"
        helpId="legacy-uuid-help"
        fallback="csharp"
        choices={legacyUuidRepresentations.map((value) => ({ value, text: legacyUuidLabels[value] }))}
      >
        <Help id="legacy-uuid-help">
          Interprets binary subtype 3 (luuid) for display and encodes plain GUIDs and LUUID() input. Changing this setting does not
          change stored bytes. Use CSUUID(), JUUID() or PYUUID() to override input encoding; lowercase names are also accepted.
          Overrides are subsequently displayed using this preference, so their GUID text may differ.
        </Help>
      </MemberSelect>
      <Checkbox
        label="Immediate save for property edits by default"
        checked={props.settings().immediatePropertySave !== false}
        describedBy="immediate-save-help"
        onToggle={(checked) => props.set('immediatePropertySave', checked)}
      />
      <Help id="immediate-save-help">
        Each expanded document has its own Immediate save switch at the top right. When off, property edits stay on that document until
        Save Changes or Discard Changes. Full-document Save always writes immediately.
      </Help>
      <MemberSelect
        {...props}
        member="valueQuotes"
        id="value-quotes"
        label="Quotes around property values"
        helpId="value-quotes-help"
        fallback="auto"
        choices={[
          { value: 'always', text: 'Always' },
          { value: 'never', text: 'Never' },
          { value: 'auto', text: 'Auto' },
        ]}
      >
        <Help id="value-quotes-help">
          Applies to strings, dates, UUIDs, ObjectIds, Long/Decimal128 values, and binary/regex text. Muted boundary quotes are
          decorative; quotes inside values display literally. Auto adds boundaries for empty text or invisible leading/trailing
          characters. An amber dot explains hidden string characters on hover or keyboard focus, even with Never selected. Tabs and
          line breaks use subtle ⇥ and ↵ markers; copying a string retains its original characters. Source editors and raw JSON retain
          their syntax.
        </Help>
      </MemberSelect>
      <MemberSelect
        {...props}
        member="propertyOrder"
        id="property-order"
        label="Property Display Order"
        fallback="natural"
        choices={[
          { value: 'natural', text: 'Natural (stored order)' },
          { value: 'alphabetical', text: 'Alphabetical' },
        ]}
      />
      <Field for="object-summary-template" label="Object summary template">
        <textarea
          id="object-summary-template"
          rows={3}
          spellcheck={false}
          value={props.template()}
          aria-invalid={templateValid() ? undefined : 'true'}
          aria-describedby={templateValid() ? 'object-summary-help' : 'object-summary-help object-summary-error'}
          onInput={(event) => {
            const text = event.currentTarget.value;
            props.setTemplate(text);
            if (isValidSummaryTemplate(text)) props.set('objectSummaryTemplate', text);
          }}
        />
        <Help id="object-summary-help">
          Use {'{$fieldCount}'} or case-sensitive, single-level field names such as {'{Name}'} and {'{_id}'}. Dots are literal:{' '}
          {'{a.b}'} does not traverse objects. Example: {'{$fieldCount} fields {Name} ({_id})'}. No JavaScript is executed. Missing
          fields are omitted; blank output uses the field count. Unmatched braces are literal. Previews are limited to 80 characters
          per field and 300 total.
        </Help>
        <Show when={!templateValid()}>
          <p class="connection-error" id="object-summary-error" role="alert">
            {SUMMARY_TEMPLATE_ERROR_TEXT}
          </p>
        </Show>
      </Field>
      <MemberSelect
        {...props}
        member="dateFormat"
        id="date-format"
        label="Date Format"
        fallback="iso"
        choices={[
          { value: 'iso', text: 'ISO 8601 (UTC)' },
          { value: 'utc', text: 'Date and time (UTC)' },
          { value: 'local', text: 'Date and time (local)' },
        ]}
      />
      <Checkbox
        id="show-relative-time"
        label="Show relative time"
        checked={props.settings().showRelativeTime === true}
        onToggle={(checked) => props.set('showRelativeTime', checked)}
      />
    </>
  );
}
