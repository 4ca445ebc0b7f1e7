// The page's one command client: every native command the page calls, with
// the keys of its argument object, written once.
//
// `COMMANDS` is plain data so that tests/check-commands.mjs can hold it against
// the native command table without a bundler; a command that is not in the
// native table yet does not belong here, and no page may call it. Pages call
// `commands.<name>(…values)`, whose positional values fill the keys in the
// order listed, never the bridge with a bare name.
//
// A command whose last key is `progress` reports progress: its last value is the
// page's handler of the progress payloads, and the call gets a fresh channel.
import { invoke, invokeWithProgress } from './bridge.js';

const PROGRESS_KEY = 'progress';

export const COMMANDS = Object.freeze({
  startup_snapshot: [],
  set_theme: ['theme'],
  engine_list: [],
  project_list: [],
  lifecycle_status: [],
  lifecycle_preferences: ['closeToTray', 'notifications'],
  lifecycle_hide: [],
  lifecycle_quit: [],
  activation_next: [],
  activation_acknowledge: ['id'],
  engine_discover: ['path'],
  engine_register: ['path'],
  engine_verify: ['id'],
  engine_launch: ['id', 'tool', 'project'],
  engine_processes: [],
  engine_default: ['id'],
  engine_unregister: ['id'],
  repository_preferences: [],
  distribution_catalog: ['repository', 'trustedRoot', 'channel'],
  distribution_release: ['repository', 'trustedRoot', 'channel', 'release'],
  distribution_plan: ['repository', 'trustedRoot', 'channel', 'release', 'expectedSha256', 'components'],
  distribution_install: [
    'repository',
    'trustedRoot',
    'channel',
    'release',
    'expectedSha256',
    'components',
    'profile',
    'maximumInstalledBytes',
    'progress',
  ],
  distribution_cancel: [],
});

// Builds the client of a table: one function per command, taking the values of
// its keys in order. A call with another count of values is a fault of the
// page; it rejects without reaching the bridge, so that the fault shows as an
// error line instead of as a command with a missing key. `callWithProgress`
// (name, args without the progress key, handler) serves the progress commands;
// without it the handler is passed to `call` as the progress value.
export function createClient(table, call, callWithProgress = null) {
  const client = {};
  for (const [name, keys] of Object.entries(table)) {
    client[name] = (...values) => {
      if (values.length !== keys.length) {
        return Promise.reject(`${name} takes ${keys.length} argument values, not ${values.length}`);
      }
      const args = Object.fromEntries(keys.map((key, index) => [key, values[index]]));
      if (callWithProgress !== null && keys.at(-1) === PROGRESS_KEY) {
        const { [PROGRESS_KEY]: onProgress, ...rest } = args;
        return callWithProgress(name, rest, onProgress);
      }
      return call(name, args);
    };
  }
  return Object.freeze(client);
}

export const commands = createClient(COMMANDS, invoke, invokeWithProgress);
