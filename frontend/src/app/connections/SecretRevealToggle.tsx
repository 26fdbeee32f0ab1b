// The show/hide button beside a secret input.
import type { JSX } from 'solid-js';

export interface SecretRevealToggleProps {
  label: string;
  revealed: boolean;
  disabled?: boolean;
  onToggle: () => void;
}

export function SecretRevealToggle(props: SecretRevealToggleProps): JSX.Element {
  const name = () => `${props.revealed ? 'Hide' : 'Show'} ${props.label}`;
  return (
    <button
      type="button"
      class="connection-visibility"
      aria-label={name()}
      title={name()}
      aria-pressed={props.revealed ? 'true' : 'false'}
      disabled={props.disabled}
      onClick={() => props.onToggle()}
    >
      <svg viewBox="0 0 24 24" aria-hidden="true">
        <path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12Z" />
        <circle cx="12" cy="12" r="3" />
        {props.revealed ? <path d="M4 4 20 20" /> : null}
      </svg>
    </button>
  );
}
