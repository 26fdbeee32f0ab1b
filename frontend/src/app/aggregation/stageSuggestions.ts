// The field names the selected stage's editor suggests: the collection's known
// fields as the stages before it leave them, worked out a moment after the
// last change of those stages or of the known fields.
import { createEffect, createSignal, on, onCleanup, type Accessor } from 'solid-js';
import type { CommandClient } from '../bridge';
import type { FieldCatalogue } from '../workspace/fieldCatalogue';
import { parseAggregationSource, pipelineSourceOf, stageFieldSuggestions, type FieldSuggestions } from './aggregationTab';
import { SUGGESTION_DELAY_MS } from './aggregationTexts';
import type { StageRecord } from './stageCatalog';

export function createStageSuggestions(
  client: CommandClient,
  preceding: () => StageRecord[],
  knownFields: () => FieldCatalogue,
): Accessor<FieldSuggestions> {
  const [suggestions, setSuggestions] = createSignal<FieldSuggestions>({ fields: [], uncertain: false });
  let suggestionTimer: ReturnType<typeof setTimeout> | undefined;
  let suggestionAttempt = 0;
  createEffect(
    on(
      () => [pipelineSourceOf(preceding()), JSON.stringify(knownFields())] as const,
      ([prefix]) => {
        const attempt = ++suggestionAttempt;
        clearTimeout(suggestionTimer);
        suggestionTimer = setTimeout(() => {
          parseAggregationSource(client, prefix).then(
            (parsed) => attempt === suggestionAttempt && setSuggestions(stageFieldSuggestions(knownFields(), parsed)),
            () => attempt === suggestionAttempt && setSuggestions({ fields: [], uncertain: true }),
          );
        }, SUGGESTION_DELAY_MS);
      },
    ),
  );
  onCleanup(() => {
    clearTimeout(suggestionTimer);
    suggestionAttempt++;
  });
  return suggestions;
}
