// The page's one command client: every native command the page calls, with
// the keys of its argument object, written once, and which of them may be null.
//
// `COMMANDS` is plain data so that tests/check-commands.mjs can hold it against
// the native command table without a bundler; a command that is not in the
// native table yet does not belong here, and no page may call it. Pages call
// `commands.<name>(…values)`, whose positional values fill the keys in the
// order listed, never the bridge with a bare name. A command with the key
// "progress" takes a handler there: the call gets a fresh progress channel
// whose payloads reach the handler in order.
import { invoke, invokeWithProgress } from './bridge.js';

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
  maintenance_snapshot: [],
  maintenance_replace: ['id', 'source', 'replacement', 'maximumInstalledBytes', 'progress'],
  maintenance_updates: ['id', 'source'],
  maintenance_migrate: ['source', 'destination', 'projects'],
  maintenance_uninstall: ['id', 'confirmedClosed'],
  maintenance_removal: ['id', 'action', 'confirmedClosed', 'confirmedPermanent'],
  maintenance_recover: [],
  cache_policy: ['action'],
  download_enqueue: ['request', 'expectedSha256'],
  download_recover: [],
  download_retry: ['id'],
  download_cancel: ['id'],
  download_run: ['id', 'progress'],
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
  plugin_catalog: ['installation', 'includeOtherBuilds'],
  acquire_plugin: ['installation', 'id', 'version', 'confirmed', 'repair'],
  content_catalog: ['installation', 'kind'],
  acquire_content: ['kind', 'id', 'version'],
  create_reference_project: ['digest', 'installation', 'destination', 'online'],
  maintain_packages: ['digest', 'apply', 'limit'],
  verify_package: ['digest'],
  pin_package: ['digest', 'retain'],
  change_project_dependencies: ['project', 'installation', 'change', 'approval'],
  project_discover: ['path'],
  project_import: ['path'],
  project_relocate: ['id', 'path'],
  project_pin: ['id', 'installation'],
  project_favorite: ['id', 'favorite'],
  project_forget: ['id'],
  project_open: ['id', 'installation', 'tool', 'allowUnknown'],
  project_create: ['installation'],
  project_dependencies: ['project', 'installation'],
  prepare_project_dependencies: ['project', 'installation', 'operation', 'online'],
  prepare_explicit_environment: ['project', 'installation', 'environment'],
  pick_native_path: ['kind'],
  set_repository_preferences: ['preferences'],
  update_status: [],
  support_report: [],
  support_export: [],
});

// The keys of each command that the native table reads as "value or null": the
// page may send null there, and only there. The contract test holds these against
// the table too, so a key that turns optional (or required) on one side only fails it.
export const OPTIONAL_KEYS = Object.freeze({
  download_run: ['id'],
  engine_launch: ['project'],
  distribution_install: ['profile'],
  acquire_plugin: ['confirmed'],
  maintain_packages: ['digest'],
  change_project_dependencies: ['approval'],
  project_pin: ['installation'],
  project_open: ['installation'],
  project_dependencies: ['installation'],
  set_repository_preferences: ['preferences'],
});

export const PROGRESS_KEY = 'progress';

// Builds the client of a table: one function per command, taking the values of
// its keys in order. A call with another count of values is a fault of the
// page; it rejects without reaching the bridge, so that the fault shows as an
// error line instead of as a command with a missing key.
export function createClient(table, call, callWithProgress) {
  const client = {};
  for (const [name, keys] of Object.entries(table)) {
    client[name] = (...values) => {
      if (values.length !== keys.length) {
        return Promise.reject(`${name} takes ${keys.length} argument values, not ${values.length}`);
      }
      const entries = keys.map((key, index) => [key, values[index]]);
      const progress = keys.indexOf(PROGRESS_KEY);
      if (progress < 0) return call(name, Object.fromEntries(entries));
      if (typeof values[progress] !== 'function') return Promise.reject(`${name} takes a progress handler`);
      const args = Object.fromEntries(entries.filter(([key]) => key !== PROGRESS_KEY));
      return callWithProgress(name, args, values[progress]);
    };
  }
  return Object.freeze(client);
}

export const commands = createClient(COMMANDS, invoke, invokeWithProgress);
