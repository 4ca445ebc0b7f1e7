// The page's one command client: every native command the page calls, with
// the keys of its argument object, written once.
//
// `COMMANDS` is plain data so that tests/check-commands.mjs can hold it against
// the native command table without a bundler; a command that is not in the
// native table yet does not belong here, and no page may call it. Pages call
// `commands.<name>(…values)`, whose positional values fill the keys in the
// order listed, never the bridge with a bare name.
import { invoke } from './bridge.js';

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
  pick_native_path: ['kind'],
  repository_preferences: [],
  set_repository_preferences: ['preferences'],
  update_status: [],
  support_report: [],
  support_export: [],
});

// Builds the client of a table: one function per command, taking the values of
// its keys in order. A call with another count of values is a fault of the
// page; it rejects without reaching the bridge, so that the fault shows as an
// error line instead of as a command with a missing key.
export function createClient(table, call) {
  const client = {};
  for (const [name, keys] of Object.entries(table)) {
    client[name] = (...values) => {
      if (values.length !== keys.length) {
        return Promise.reject(`${name} takes ${keys.length} argument values, not ${values.length}`);
      }
      return call(name, Object.fromEntries(keys.map((key, index) => [key, values[index]])));
    };
  }
  return Object.freeze(client);
}

export const commands = createClient(COMMANDS, invoke);
