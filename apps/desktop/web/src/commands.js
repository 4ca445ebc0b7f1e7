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
import { createRelay } from './relay.js';

export const COMMANDS = Object.freeze({
  startup_snapshot: [],
  set_theme: ['theme'],
  engine_list: [],
  project_list: [],
  lifecycle_status: ['since'],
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
  lifecycle_status: ['since'],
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

// The keys of the records the page sends as arguments, by command and argument
// key; the contract test holds them against the records the native commands read,
// and the client holds every call against them. A record is the list of the keys
// the page may send, a key whose value is a record itself written as [key, its
// record]. A tagged record is an object whose one key is the tag, mapping each
// spelling the page sends to the keys of that alternative (the tag left out).
const REPOSITORY_SOURCE = { kind: { local: ['path'], https: ['url'] } };
const SOURCE = [['repository', REPOSITORY_SOURCE], 'trusted_root', 'channel'];

export const RECORD_KEYS = deepFreeze({
  maintenance_replace: {
    source: SOURCE,
    replacement: { kind: { repair: [], upgrade: ['release_id', 'expected_sha256'] } },
  },
  maintenance_updates: { source: SOURCE },
  cache_policy: { action: { kind: { set_quota: ['bytes'], clear_quota: [], trim: ['bytes'] } } },
  download_enqueue: { request: ['repository', 'https', 'trusted_root', 'channel', 'release', 'components'] },
  distribution_catalog: { repository: REPOSITORY_SOURCE },
  distribution_release: { repository: REPOSITORY_SOURCE },
  distribution_plan: { repository: REPOSITORY_SOURCE },
  distribution_install: { repository: REPOSITORY_SOURCE, profile: ['id', 'fingerprint'] },
  change_project_dependencies: {
    change: {
      action: {
        set: ['plugin', ['version', ['exact', 'min_inclusive', 'max_exclusive', 'allow_prerelease']]],
        remove: ['plugin'],
      },
    },
  },
  set_repository_preferences: { preferences: [['source', REPOSITORY_SOURCE], 'trusted_root', 'channel'] },
});

// The texts of native answers that the page tells apart by their text alone, or
// says itself before asking, by name; the contract test holds each against the
// native one.
export const TEXTS = Object.freeze({
  // The end of an install the user cancelled, whose code other failures share.
  install_cancelled: 'Download cancelled',
  // The refusals of a new project folder that is a file or holds something.
  project_folder_is_file: 'The new project folder is a file: choose a folder that does not exist yet.',
  project_folder_not_empty:
    'The new project folder exists and is not empty: choose a folder that does not exist yet, or an empty one.',
  // A new project folder where its file system takes no new folder (/proc).
  project_folder_not_creatable:
    'No folder can be made there: its file system takes no new folders. Choose a folder on a disk.',
  // The refusals of a repository address that is no HTTPS base URL.
  repository_url_invalid: 'invalid HTTPS repository URL',
  repository_url_shape: 'repository URL must be HTTPS with a trailing slash and no credentials, query, or fragment',
});

export const PROGRESS_KEY = 'progress';

function deepFreeze(value) {
  if (value !== null && typeof value === 'object' && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const item of Object.values(value)) deepFreeze(item);
  }
  return value;
}

// The key of a record's entry, and the record of its value (undefined for a plain
// value).
export const entryKey = (entry) => (Array.isArray(entry) ? entry[0] : entry);
export const entryRecord = (entry) => (Array.isArray(entry) ? entry[1] : undefined);

// The keys `value` sends that `shape` (a record or a tagged record of RECORD_KEYS)
// does not declare, as paths below `path`: `path.key`, and `path[tag=spelling]` for
// an alternative; a list is held element by element. A value that is no object has
// no keys to hold; its kind is the native reader's to refuse.
export function undeclaredKeys(shape, value, path) {
  if (Array.isArray(value)) return value.flatMap((item) => undeclaredKeys(shape, item, path));
  if (value === null || typeof value !== 'object') return [];
  if (Array.isArray(shape)) return undeclaredMembers(shape, value, path, null);
  const [tag, alternatives] = Object.entries(shape)[0];
  const at = `${path}[${tag}=${value[tag]}]`;
  if (!Object.hasOwn(alternatives, value[tag])) return [at];
  return undeclaredMembers(alternatives[value[tag]], value, at, tag);
}

function undeclaredMembers(keys, value, path, tag) {
  const found = [];
  for (const [key, item] of Object.entries(value)) {
    // Undefined is left out of the JSON text, and so never sent.
    if (key === tag || item === undefined) continue;
    const entry = keys.find((declared) => entryKey(declared) === key);
    if (entry === undefined) found.push(`${path}.${key}`);
    else if (entryRecord(entry)) found.push(...undeclaredKeys(entryRecord(entry), item, `${path}.${key}`));
  }
  return found;
}

// The calls of this page load on their way, counted per command name: a page built
// while one of its commands is on its way is busy from the start, before the
// lifecycle's next status lists it (sessions.js).
export const callsOnTheirWay = createRelay({});

function countCall(name, step) {
  const current = callsOnTheirWay.get();
  const count = (current[name] ?? 0) + step;
  const next = { ...current };
  if (count > 0) next[name] = count;
  else delete next[name];
  callsOnTheirWay.set(next);
}

// How many calls of each command this page load has made.
const made = {};
export function callsMade(name) {
  return made[name] ?? 0;
}

// Counts the call `started` (a promise) of `name` while it is on its way.
function counted(name, started) {
  made[name] = callsMade(name) + 1;
  countCall(name, 1);
  const done = () => countCall(name, -1);
  started.then(done, done);
  return started;
}

// Builds the client of a table: one function per command, taking the values of
// its keys in order. A call with another count of values, or with a record that
// sends a key `records` does not declare, is a fault of the page; it rejects
// without reaching the bridge, so that the fault shows as an error line instead
// of as a command with a missing key or a key the native side passes over.
export function createClient(table, call, callWithProgress, records = {}) {
  const client = {};
  for (const [name, keys] of Object.entries(table)) {
    const shapes = records[name] ?? {};
    client[name] = (...values) => {
      if (values.length !== keys.length) {
        return Promise.reject(`${name} takes ${keys.length} argument values, not ${values.length}`);
      }
      const entries = keys.map((key, index) => [key, values[index]]);
      const undeclared = entries.flatMap(([key, value]) =>
        shapes[key] ? undeclaredKeys(shapes[key], value, `${name}.${key}`) : [],
      );
      if (undeclared.length > 0) return Promise.reject(`${name} sends undeclared keys: ${undeclared.join(', ')}`);
      const progress = keys.indexOf(PROGRESS_KEY);
      if (progress < 0) return counted(name, Promise.resolve(call(name, Object.fromEntries(entries))));
      if (typeof values[progress] !== 'function') return Promise.reject(`${name} takes a progress handler`);
      const args = Object.fromEntries(entries.filter(([key]) => key !== PROGRESS_KEY));
      return counted(name, Promise.resolve(callWithProgress(name, args, values[progress])));
    };
  }
  return Object.freeze(client);
}

export const commands = createClient(COMMANDS, invoke, invokeWithProgress, RECORD_KEYS);
