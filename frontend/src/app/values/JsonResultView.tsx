// A result page as one read-only text in the user's JSON format. The format
// lives in the user settings when the window can store it, so every JSON view
// switches together; otherwise the view keeps its own choice.
import { createMemo, createSignal, For, type JSX } from 'solid-js';
import { BsonSourceEditor } from '../editor/BsonSourceEditor';
import { SelectControl } from '../kit/SelectControl';
import type { BsonObject } from './bsonValue';
import { jsonFormats, type JsonFormat } from './displayOptions';
import { formatExtendedJson } from './extendedJson';
import { useValueDisplay } from './ValueDisplay';
import './values.css';

export const JSON_RESULTS_LABEL = 'JSON results';
export const jsonFormatLabels: Readonly<Record<JsonFormat, string>> = {
  readable: 'Readable Extended JSON',
  canonical: 'Canonical Extended JSON',
  constructors: 'BSON constructors',
};
export const JSON_RESULTS_HELP =
  'Read-only source for this result page, including local edits. Readable uses plain numbers where safe; Canonical preserves explicit BSON numeric types. BSON constructors uses UUID, explicit legacy UUID helpers and MD5; this is BSON expression syntax, not strict JSON. Copy includes collapsed content. Use the query pager to change pages.';

export interface JsonResultViewProps {
  documents: readonly BsonObject[];
  /** The version to show: the document's pending local edit when there is one. */
  shownDocument: (document: BsonObject) => BsonObject;
}

export function JsonResultView(props: JsonResultViewProps): JSX.Element {
  const display = useValueDisplay();
  const stored = () => display.settings().jsonFormat ?? 'constructors';
  const [own, setOwn] = createSignal<JsonFormat>(stored());
  const format = () => (display.setJsonFormat ? stored() : own());
  const choose = (next: JsonFormat) => (display.setJsonFormat ? display.setJsonFormat(next) : setOwn(next));

  const text = createMemo(() =>
    formatExtendedJson(
      { type: 'array', values: props.documents.map((document) => props.shownDocument(document)) },
      format(),
      0,
      display.settings().legacyUuidRepresentation ?? 'csharp',
    ),
  );

  return (
    <section class="json-result-view" aria-label={JSON_RESULTS_LABEL}>
      <BsonSourceEditor
        source={text()}
        readOnly
        autoFocus={false}
        label={JSON_RESULTS_LABEL}
        hideLabel
        helpText={JSON_RESULTS_HELP}
        onChange={() => {}}
        toolbar={
          <label class="json-format-control">
            <span>Format</span>
            <SelectControl aria-label="JSON format" onChange={(event) => choose(event.currentTarget.value as JsonFormat)}>
              <For each={jsonFormats}>
                {(name) => (
                  <option value={name} selected={name === format()}>
                    {jsonFormatLabels[name]}
                  </option>
                )}
              </For>
            </SelectControl>
          </label>
        }
      />
    </section>
  );
}
