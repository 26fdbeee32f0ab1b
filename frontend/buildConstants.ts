// Constants the front end takes from the program's build configuration, so
// that each is written only once, in the back end.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const configuration = fileURLToPath(new URL('../backend/src/platform/app_config.cpp', import.meta.url));

/** The host of the update service's endpoint, which the settings name. */
function updateServiceHost(): string {
  const source = readFileSync(configuration, 'utf8');
  const endpoint = /"https:\/\/([^/"]+)\/v1\/\{\{target\}\}/.exec(source);
  if (!endpoint) throw new Error(`No update endpoint found in ${configuration}.`);
  return endpoint[1];
}

export const buildConstants = {
  __VELNOR_UPDATE_HOST__: JSON.stringify(updateServiceHost()),
};
