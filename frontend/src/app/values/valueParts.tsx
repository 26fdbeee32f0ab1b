// The pieces a shown value is drawn from, shared by tree rows and grid cells:
// the type badge and the value text in the user's display form, with literal
// text split at hidden characters.
import { Show, createMemo, type JSX } from 'solid-js';
import { bsonTypeNames, bsonValueColor } from './bsonTypes';
import type { BsonValue } from './bsonValue';
import { Literal } from './HiddenCharacters';
import {
  activeLegacyUuidRepresentation,
  legacyBase64ToUuid,
  legacyUuidLabels,
  uuidToLegacyBase64,
  type LegacyUuidRepresentation,
} from './legacyUuid';
import { formatDateValue, needsVisibleQuotes, relativeTimeText } from './typedValues';
import type { ValueViewSettings } from './ValueDisplay';
import { summarizeValue } from './valueSummary';

export const LEGACY_UUID_BADGE = 'luuid';
export const MD5_BADGE_TITLE = 'MD5 digest · binary subtype 5';
export const legacyUuidBadgeTitle = (representation: LegacyUuidRepresentation) =>
  `Legacy UUID · interpreted as ${legacyUuidLabels[representation]}`;

type Settings = ValueViewSettings;

function userOrder(settings: Settings): LegacyUuidRepresentation {
  return settings.legacyUuidRepresentation ?? activeLegacyUuidRepresentation();
}

export function TypeBadge(props: { value: BsonValue; settings: Settings }): JSX.Element {
  // A shown value is redrawn as a whole when the host gives a new one: its
  // type is read once, and only a legacy UUID's title follows the settings.
  // eslint-disable-next-line solid/reactivity -- a shown value is drawn afresh when its host gives a new one (keyed Show, For over nodes)
  const type = props.value.type;
  if (type === 'legacyUuid' || type === 'csUuid')
    return (
      <span class="bson-type-badge" title={legacyUuidBadgeTitle(userOrder(props.settings))}>
        {LEGACY_UUID_BADGE}
      </span>
    );
  const title = type === 'md5' ? MD5_BADGE_TITLE : undefined;
  return (
    <span class="bson-type-badge" title={title}>
      {type}
    </span>
  );
}

/** The UUID text of a legacy UUID in the user's byte order; the stored text when it cannot be read. */
export function legacyUuidText(value: BsonValue, order: LegacyUuidRepresentation): string {
  try {
    if (value.type === 'legacyUuid') return legacyBase64ToUuid(value.base64, order);
    if (value.type === 'csUuid') {
      return order === 'csharp' ? value.value : legacyBase64ToUuid(uuidToLegacyBase64(value.value, 'csharp'), order);
    }
  } catch {
    // Shown as stored; the editors report what is wrong with it.
  }
  return value.type === 'legacyUuid' ? value.base64 : value.type === 'csUuid' ? value.value : '';
}

export interface ValueTextProps {
  value: BsonValue;
  settings: Settings;
  now: number;
  draggable?: boolean;
  onDragStart?: (event: DragEvent) => void;
}

// Each type's colour is one rule of a sheet shared by every view, not a style
// of each value: an element with a style of its own is styled apart from its
// like, and a grid draws hundreds of values at a time.
let coloursAdded = false;
function addValueColours(): void {
  if (coloursAdded) return;
  coloursAdded = true;
  const sheet = document.createElement('style');
  sheet.dataset.bsonValueColours = '';
  sheet.textContent = bsonTypeNames.map((type) => `.bson-value[data-type='${type}'] { color: ${bsonValueColor(type)}; }`).join('\n');
  document.head.append(sheet);
}

/** The value in its display form, coloured by type. */
export function ValueText(props: ValueTextProps): JSX.Element {
  addValueColours();
  // A shown value is redrawn as a whole when the host gives a new one.
  // eslint-disable-next-line solid/reactivity -- a shown value is drawn afresh when its host gives a new one (keyed Show, For over nodes)
  const value = props.value;
  const content = (): { body: JSX.Element; title?: string } => {
    const settings = props.settings;
    // A literal is bounded (drawn between quotes) where the quoting setting
    // would quote its text.
    const literal = (text: string, title?: string) => (
      <Literal text={text} title={title} class={needsVisibleQuotes(text, settings.valueQuotes) ? 'bson-literal-bounded' : undefined} />
    );
    switch (value.type) {
      case 'string':
        return { body: literal(value.value, value.value) };
      case 'legacyUuid':
      case 'csUuid':
        return { body: literal(legacyUuidText(value, userOrder(settings))) };
      case 'uuid':
      case 'md5':
      case 'objectId':
      case 'long':
      case 'decimal128':
        return { body: value.value };
      case 'date': {
        if (!('iso' in value)) return { body: `DateMillis(${JSON.stringify(value.milliseconds)})` };
        const shown = formatDateValue(value.iso, { dateFormat: settings.dateFormat, valueQuotes: 'never' });
        const millis = Date.parse(value.iso);
        const relative = settings.showRelativeTime && Number.isFinite(millis) && Number.isFinite(props.now);
        return {
          body: (
            <>
              {literal(shown)}
              <Show when={relative}>
                <span class="bson-relative-time">{` (${relativeTimeText(millis, props.now)})`}</span>
              </Show>
            </>
          ),
          title: value.iso,
        };
      }
      case 'binary':
        return {
          body: (
            <>
              {`subtype: ${value.subtype} (0x${value.subtype.toString(16).padStart(2, '0')}), base64: `}
              {literal(value.base64)}
            </>
          ),
        };
      case 'regex':
        return {
          body: (
            <>
              {'pattern: '}
              {literal(value.pattern)}
              {', options: '}
              {literal(value.options)}
            </>
          ),
        };
      default:
        return { body: summarizeValue(value, settings, props.now) };
    }
  };
  const shown = createMemo(content);
  // Fixed with the value: set once, not followed.
  const type = value.type;
  return (
    <span
      class={type === 'string' && props.settings.truncateStrings !== false ? 'bson-value bson-value-truncate' : 'bson-value'}
      data-type={type}
      title={shown().title}
      draggable={props.draggable ? 'true' : undefined}
      onDragStart={(event) => props.onDragStart?.(event)}
    >
      {shown().body}
    </span>
  );
}
