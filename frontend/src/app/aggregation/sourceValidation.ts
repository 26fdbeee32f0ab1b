// The pipeline text's validation: each change is parsed by the back end a
// moment after the last keystroke. Until the answer comes the run buttons stay
// usable, and an action waiting for a valid text runs when it comes.
import { createEffect, createSignal, on, onCleanup, type Accessor } from 'solid-js';
import type { CommandClient } from '../bridge';
import { failureText } from '../protection/rules';
import { parseAggregationSource } from './aggregationTab';
import { VALIDATION_DELAY_MS } from './aggregationTexts';

export interface SourceValidation {
  valid: Accessor<boolean>;
  /** A check of the current text is waiting or running. */
  checking: Accessor<boolean>;
  parseError: Accessor<string>;
  setParseError: (text: string) => void;
  /** Does `action` once the current source is known valid: now, or when its pending check answers (started at once). */
  whenValid: (action: () => void) => void;
}

export function createSourceValidation(client: CommandClient, source: Accessor<string>): SourceValidation {
  const [valid, setValid] = createSignal(false);
  const [checking, setChecking] = createSignal(false);
  const [parseError, setParseError] = createSignal('');
  let validation = 0;
  let validationTimer: ReturnType<typeof setTimeout> | undefined;
  let afterValidation: (() => void) | undefined;
  const check = (text: string, attempt: number) => {
    validationTimer = undefined;
    parseAggregationSource(client, text).then(
      () => {
        if (attempt !== validation) return;
        setValid(true);
        setChecking(false);
        setParseError('');
        const next = afterValidation;
        afterValidation = undefined;
        next?.();
      },
      (error) => {
        if (attempt !== validation) return;
        setChecking(false);
        afterValidation = undefined;
        setParseError(failureText(error));
      },
    );
  };
  createEffect(
    on(source, (text) => {
      const attempt = ++validation;
      setValid(false);
      setChecking(true);
      afterValidation = undefined;
      clearTimeout(validationTimer);
      validationTimer = setTimeout(() => check(text, attempt), VALIDATION_DELAY_MS);
    }),
  );
  onCleanup(() => {
    clearTimeout(validationTimer);
    validation++;
    afterValidation = undefined;
  });
  const whenValid = (action: () => void) => {
    if (valid()) return action();
    if (!checking()) return;
    afterValidation = action;
    if (validationTimer !== undefined) {
      clearTimeout(validationTimer);
      check(source(), validation);
    }
  };
  return { valid, checking, parseError, setParseError, whenValid };
}
