import { execFile } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import {
  COMMANDS,
  commands,
  createClient,
  entryKey,
  entryRecord,
  OPTIONAL_KEYS,
  RECORD_KEYS,
  TEXTS,
  undeclaredKeys,
} from '../../src/commands.js';
import { pageReads, sourceReads } from '../answer-reads.mjs';
import { removeChange, setChange } from '../../src/panels/dependencies.js';
import { approvedProfile, downloadRequest, repositoryArgs } from '../../src/panels/engineInstall.js';
import { sourceRecord, upgradeReplacement } from '../../src/panels/maintenance.js';
import { repositoryPreferences } from '../../src/repositoryForm.js';

const SOURCE = { kind: 'local', path: '/repo' };
const ON_PROGRESS = () => {};

// One row per command of the client: the values a page passes and the exact
// argument object the native side must receive.
const CALLS = [
  ['startup_snapshot', [], {}],
  ['set_theme', ['light'], { theme: 'light' }],
  ['engine_list', [], {}],
  ['project_list', [], {}],
  ['lifecycle_status', [4], { since: 4 }],
  ['lifecycle_preferences', [true, false], { closeToTray: true, notifications: false }],
  ['lifecycle_hide', [], {}],
  ['lifecycle_quit', [], {}],
  ['activation_next', [], {}],
  ['activation_acknowledge', [7], { id: 7 }],
  ['maintenance_snapshot', [], {}],
  ['maintenance_updates', [3, { channel: 'stable' }], { id: 3, source: { channel: 'stable' } }],
  ['maintenance_migrate', [3, 4, ['p']], { source: 3, destination: 4, projects: ['p'] }],
  ['maintenance_uninstall', [3, true], { id: 3, confirmedClosed: true }],
  ['maintenance_removal', ['r', 'purge', true, true], { id: 'r', action: 'purge', confirmedClosed: true, confirmedPermanent: true }],
  ['maintenance_recover', [], {}],
  ['cache_policy', [{ kind: 'trim', bytes: 0 }], { action: { kind: 'trim', bytes: 0 } }],
  ['download_enqueue', [{ release: 'r' }, 'ab'], { request: { release: 'r' }, expectedSha256: 'ab' }],
  ['download_recover', [], {}],
  ['download_retry', ['j'], { id: 'j' }],
  ['download_cancel', ['j'], { id: 'j' }],
  ['engine_discover', ['/e'], { path: '/e' }],
  ['engine_register', ['/e/bin'], { path: '/e/bin' }],
  ['engine_verify', [2], { id: 2 }],
  ['engine_launch', [2, 'player', '/p'], { id: 2, tool: 'player', project: '/p' }],
  ['engine_processes', [], {}],
  ['engine_default', [2], { id: 2 }],
  ['engine_unregister', [2], { id: 2 }],
  ['repository_preferences', [], {}],
  ['distribution_catalog', [SOURCE, '/root.json', 'stable'], { repository: SOURCE, trustedRoot: '/root.json', channel: 'stable' }],
  [
    'distribution_release',
    [SOURCE, '/root.json', 'stable', 'r'],
    { repository: SOURCE, trustedRoot: '/root.json', channel: 'stable', release: 'r' },
  ],
  [
    'distribution_plan',
    [SOURCE, '/root.json', 'stable', 'r', 'abc', ['runtime']],
    { repository: SOURCE, trustedRoot: '/root.json', channel: 'stable', release: 'r', expectedSha256: 'abc', components: ['runtime'] },
  ],
  ['distribution_cancel', [], {}],
  ['plugin_catalog', [3, true], { installation: 3, includeOtherBuilds: true }],
  ['acquire_plugin', [3, 'acme.tools', '1.2.0', null, false],
    { installation: 3, id: 'acme.tools', version: '1.2.0', confirmed: null, repair: false }],
  ['content_catalog', [3, 'template'], { installation: 3, kind: 'template' }],
  ['acquire_content', ['sample', 'com.example.demo', '1.0.0'], { kind: 'sample', id: 'com.example.demo', version: '1.0.0' }],
  ['create_reference_project', ['ab12', 3, '/home/u/Demo', true],
    { digest: 'ab12', installation: 3, destination: '/home/u/Demo', online: true }],
  ['maintain_packages', [null, false, 32], { digest: null, apply: false, limit: 32 }],
  ['verify_package', ['ab12'], { digest: 'ab12' }],
  ['pin_package', ['ab12', true], { digest: 'ab12', retain: true }],
  ['change_project_dependencies', ['p-1', 3, { action: 'set', plugin: 'acme.tools', version: { exact: '1.2.0' } }, null],
    { project: 'p-1', installation: 3, change: { action: 'set', plugin: 'acme.tools', version: { exact: '1.2.0' } },
      approval: null }],
  ['project_discover', ['/home/u'], { path: '/home/u' }],
  ['project_import', ['/home/u/Game'], { path: '/home/u/Game' }],
  ['project_relocate', ['p1', '/home/u/Moved'], { id: 'p1', path: '/home/u/Moved' }],
  ['project_pin', ['p1', null], { id: 'p1', installation: null }],
  ['project_favorite', ['p1', true], { id: 'p1', favorite: true }],
  ['project_forget', ['p1'], { id: 'p1' }],
  ['project_open', ['p1', null, 'player', true], { id: 'p1', installation: null, tool: 'player', allowUnknown: true }],
  ['project_create', [2], { installation: 2 }],
  ['project_dependencies', ['p1', null], { project: 'p1', installation: null }],
  ['prepare_project_dependencies', ['p1', 2, 'restore', false],
    { project: 'p1', installation: 2, operation: 'restore', online: false }],
  ['prepare_explicit_environment', ['p1', 2, '/sdk/index.json'], { project: 'p1', installation: 2, environment: '/sdk/index.json' }],
  ['pick_native_path', ['plugin_environment'], { kind: 'plugin_environment' }],
  [
    'set_repository_preferences',
    [{ source: { kind: 'local', path: '/srv/mirror' }, trusted_root: '/keys/root.json', channel: 'stable' }],
    { preferences: { source: { kind: 'local', path: '/srv/mirror' }, trusted_root: '/keys/root.json', channel: 'stable' } },
  ],
  ['update_status', [], {}],
  ['support_report', [], {}],
  ['support_export', [], {}],
];

// The commands that report progress: their values, with the handler in the
// place of "progress", and the argument object without it.
const PROGRESS_CALLS = [
  ['download_run', [null], { id: null }],
  ['maintenance_replace', [3, { channel: 'stable' }, { kind: 'repair' }, 1024], {
    id: 3, source: { channel: 'stable' }, replacement: { kind: 'repair' }, maximumInstalledBytes: 1024,
  }],
  [
    'distribution_install',
    [SOURCE, '/root.json', 'stable', 'r', 'abc', ['runtime'], null, 5],
    {
      repository: SOURCE,
      trustedRoot: '/root.json',
      channel: 'stable',
      release: 'r',
      expectedSha256: 'abc',
      components: ['runtime'],
      profile: null,
      maximumInstalledBytes: 5,
    },
  ],
];

describe('command client', () => {
  test('every command of the client has its row here', () => {
    expect([...CALLS, ...PROGRESS_CALLS].map(([name]) => name).sort()).toEqual(Object.keys(COMMANDS).sort());
  });

  test.each(PROGRESS_CALLS)('%s takes its handler in the place of "progress" and opens a channel', async (name, values, args) => {
    const plain = [];
    const channelled = [];
    const client = createClient(
      COMMANDS,
      async (cmd) => plain.push(cmd),
      async (cmd, built, handler) => {
        channelled.push({ cmd, args: built });
        handler({ target: 't', received: 0, total: 1 });
        return 'answer';
      },
    );
    const received = [];
    const at = COMMANDS[name].indexOf('progress');
    const withHandler = [...values.slice(0, at), (payload) => received.push(payload), ...values.slice(at)];
    await expect(client[name](...withHandler)).resolves.toBe('answer');
    expect(channelled).toEqual([{ cmd: name, args }]);
    expect(received).toEqual([{ target: 't', received: 0, total: 1 }]);
    expect(plain).toEqual([]);
    await expect(client[name](...values, 'not a handler')).rejects.toBe(`${name} takes a progress handler`);
  });

  test.each(CALLS)('%s builds its exact argument object', async (name, values, args) => {
    const calls = [];
    const client = createClient(COMMANDS, async (cmd, built) => {
      calls.push({ cmd, args: built });
      return 'answer';
    });
    await expect(client[name](...values)).resolves.toBe('answer');
    expect(calls).toEqual([{ cmd: name, args }]);
    // Key order as the table lists it.
    expect(Object.keys(calls[0].args)).toEqual(COMMANDS[name]);
  });

  test("the page's client posts through the window's bridge", async () => {
    const posted = [];
    const post = (message) => posted.push(message) && Promise.resolve({ ok: true });
    globalThis.webkit = { messageHandlers: { qel: { postMessage: post } } };
    try {
      await expect(commands.activation_acknowledge(3)).resolves.toBe(true);
    } finally {
      delete globalThis.webkit;
    }
    expect(posted).toEqual([{ cmd: 'activation_acknowledge', args: { id: 3 } }]);
  });

  test('a progress command hands its last value to the progress route as the handler', async () => {
    const plain = [];
    const routed = [];
    const client = createClient(
      COMMANDS,
      async (name, args) => plain.push({ name, args }),
      async (name, args, onProgress) => routed.push({ name, keys: Object.keys(args), onProgress }),
    );
    await client.distribution_install(SOURCE, '/root.json', 'stable', 'r', 'abc', ['runtime'], null, 5, ON_PROGRESS);
    await client.distribution_cancel();
    expect(routed).toEqual([
      { name: 'distribution_install', keys: COMMANDS.distribution_install.slice(0, -1), onProgress: ON_PROGRESS },
    ]);
    expect(plain).toEqual([{ name: 'distribution_cancel', args: {} }]);
  });

  test('a call with another count of values rejects without reaching the bridge', async () => {
    const calls = [];
    const client = createClient(COMMANDS, async (name, args) => calls.push({ name, args }));
    await expect(client.activation_acknowledge()).rejects.toBe('activation_acknowledge takes 1 argument values, not 0');
    await expect(client.lifecycle_preferences(true)).rejects.toBe(
      'lifecycle_preferences takes 2 argument values, not 1',
    );
    await expect(client.engine_list({})).rejects.toBe('engine_list takes 0 argument values, not 1');
    expect(calls).toEqual([]);
  });

  test('a record with a key its declaration lacks rejects without reaching the bridge', async () => {
    const calls = [];
    const client = createClient(COMMANDS, async (name, args) => calls.push({ name, args }), async () => {}, RECORD_KEYS);
    const upgrade = { kind: 'upgrade', release_id: 'r', expected_sha256: 'ab' };
    await expect(client.maintenance_updates(3, { ...sourceRecord({ source: SOURCE }), root: '/r' })).rejects.toBe(
      'maintenance_updates sends undeclared keys: maintenance_updates.source.root',
    );
    await expect(
      client.maintenance_replace(3, { repository: { kind: 'ftp', host: 'h' } }, { ...upgrade, sha256: 'ab' }, 1, ON_PROGRESS),
    ).rejects.toBe(
      'maintenance_replace sends undeclared keys: maintenance_replace.source.repository[kind=ftp], ' +
        'maintenance_replace.replacement[kind=upgrade].sha256',
    );
    await expect(
      client.change_project_dependencies('p', 3, { action: 'set', plugin: 'a', version: { exact: '1', latest: true } }, null),
    ).rejects.toBe('change_project_dependencies sends undeclared keys: change_project_dependencies.change[action=set].version.latest');
    expect(calls).toEqual([]);
    // Left out of the text, an undefined key is not sent; a null record has no keys.
    await client.maintenance_replace(3, sourceRecord({ source: SOURCE }), { ...upgrade, expected_sha256: undefined }, 1, ON_PROGRESS);
    await client.distribution_install(SOURCE, '/root.json', 'stable', 'r', 'abc', ['runtime'], null, 5, ON_PROGRESS);
  });

  // The records the page's own builders make, held against the declarations.
  const SAVED = { source: SOURCE, trusted_root: '/root.json', channel: 'stable', root_identity: 'id' };
  const OFFER = { profile: { id: 'full', components: ['editor'] }, fingerprint: 'fp', download_bytes: 1, installed_bytes: 2 };
  const FORM = { plugin: 'acme.tools', kind: 'range', exact: '', minimum: '1.0.0', maximum: '2.0.0', prerelease: true };
  test.each([
    ['distribution_catalog', 'repository', repositoryArgs(SAVED)[0]],
    ['distribution_install', 'profile', approvedProfile(OFFER)],
    ['download_enqueue', 'request', downloadRequest(SAVED, 'r', { components: ['runtime'] })],
    ['maintenance_updates', 'source', sourceRecord(SAVED)],
    ['maintenance_replace', 'replacement', upgradeReplacement({ release_id: 'r', manifest: { sha256: 'ab' } })],
    ['set_repository_preferences', 'preferences', repositoryPreferences({ kind: 'https', location: 'https://r/', trustedRoot: '/k', channel: 'stable' })],
    ['change_project_dependencies', 'change', setChange(FORM)],
    ['change_project_dependencies', 'change', setChange({ ...FORM, kind: 'exact', exact: '1.2.0' })],
    ['change_project_dependencies', 'change', removeChange('acme.tools')],
  ])('%s: the page builds its %s with declared keys only', (name, key, value) => {
    expect(undeclaredKeys(RECORD_KEYS[name][key], value, `${name}.${key}`)).toEqual([]);
  });

  test('the page has no client for a command outside the table, and the table cannot change', () => {
    expect(commands.engine_rename).toBeUndefined();
    expect(commands.get_settings).toBeUndefined();
    expect(commands.diagnostics).toBeUndefined();
    expect(Object.isFrozen(COMMANDS) && Object.isFrozen(commands)).toBe(true);
    expect(Object.isFrozen(RECORD_KEYS.maintenance_updates.source[0][1].kind.local) && Object.isFrozen(TEXTS)).toBe(true);
  });
});

const script = fileURLToPath(new URL('../check-commands.mjs', import.meta.url));

function check(...args) {
  return new Promise((resolve) => {
    execFile(process.execPath, [script, ...args], (error, stdout, stderr) => {
      resolve({ code: error ? error.code : 0, stdout, stderr });
    });
  });
}

// Each case starts node once or more; on a loaded machine that alone can take
// longer than the default bound of a test.
describe('check-commands.mjs', { timeout: 60000 }, () => {
  let dir;
  beforeAll(async () => {
    dir = await mkdtemp(path.join(tmpdir(), 'qel-commands-'));
  });
  afterAll(async () => {
    await rm(dir, { recursive: true, force: true });
  });

  async function namesFile(name, text) {
    const file = path.join(dir, name);
    await writeFile(file, text);
    return file;
  }

  const client = Object.keys(COMMANDS);
  // The text lines as qel_command_names prints them, from the client's own texts.
  const textLines = Object.entries(TEXTS).map(([name, text]) => `text ${name}: ${text}`);
  // The answer lines as qel_command_names prints them, by command, with the keys the
  // page reads; every other command answers a plain value.
  const answerLines = {};
  beforeAll(async () => {
    const keys = {};
    for (const { command, key } of await pageReads(fileURLToPath(new URL('../../src', import.meta.url)))) {
      keys[command] = [...new Set([...(keys[command] ?? []), key])];
    }
    for (const [command, read] of Object.entries(keys)) answerLines[command] = [`answer ${command}: ${read.join(' ')}`];
  });

  test('passes when the native table has every command of the client, among others, with CRLF endings', async () => {
    const file = await namesFile('all.txt', ['get_settings', ...client, 'diagnostics', ...textLines, ''].join('\r\n'));
    expect(await check(file)).toEqual({ code: 0, stdout: '', stderr: '' });
  });

  test('fails listing each missing or misspelt command', async () => {
    const native = client
      .filter((name) => name !== 'activation_next')
      .map((name) => (name === 'set_theme' ? 'set_Theme' : name))
      .map((name) => (name === 'engine_list' ? 'engine_lis' : name));
    const result = await check(await namesFile('some.txt', `${[...native, ...textLines].join('\n')}\n`));
    expect(result.code).toBe(1);
    expect(result.stderr.trim().split('\n').sort()).toEqual(
      ['activation_next', 'engine_list', 'set_theme'].map((name) => `missing from the native command table: ${name}`),
    );
  });

  // The lines of the records below `path` as qel_command_names prints them, from a
  // record of the client's.
  const recordLines = (shape, path) => {
    if (!Array.isArray(shape)) {
      const [tag, alternatives] = Object.entries(shape)[0];
      return Object.entries(alternatives).flatMap(([spelling, keys]) => recordLines(keys, `${path}[${tag}=${spelling}]`));
    }
    return [
      `${path}: ${shape.map(entryKey).join(' ')}`.trimEnd(),
      ...shape.filter(entryRecord).flatMap((entry) => recordLines(entryRecord(entry), `${path}.${entryKey(entry)}`)),
    ];
  };

  // The table as qel_command_names prints it, from the client's own keys, records
  // and texts; `change` rewrites the keys of one command, `lines` (path or text
  // line: replacement, null for none) the lines of records and texts.
  const tableOf = (change = {}, lines = {}) =>
    [
      ...client.flatMap((name) => {
        const keys = COMMANDS[name].map((key) => ((OPTIONAL_KEYS[name] ?? []).includes(key) ? `${key}?` : key));
        const records = Object.entries(RECORD_KEYS[name] ?? {}).flatMap(([key, shape]) =>
          recordLines(shape, `${name}.${key}`),
        );
        return [
          `${name}: ${(change[name] ?? keys).join(' ')}`.trimEnd(),
          ...records,
          ...(answerLines[name] ?? [`answer ${name}:`]),
        ];
      }),
      ...textLines,
    ]
      .map((line) => {
        const at = line.slice(0, line.indexOf(':'));
        return Object.hasOwn(lines, at) ? lines[at] : line;
      })
      .filter((line) => line !== null)
      .concat(lines.added ?? [])
      .join('\n');

  test('passes when every command has the keys of the client, in its order, with its optional ones', async () => {
    const file = await namesFile(
      'keys.txt',
      `get_settings:\nanswer get_settings: theme\n${tableOf()}\ndiagnostics:\nanswer diagnostics: version paths\n`,
    );
    expect(await check(file)).toEqual({ code: 0, stdout: '', stderr: '' });
  });

  test.each([
    ['a misspelt key', { engine_register: ['paht'] }, 'engine_register', '(path)', '(paht)'],
    ['a key the client lacks', { engine_verify: ['id', 'deep'] }, 'engine_verify', '(id)', '(id deep)'],
    ['keys in another order', { project_relocate: ['path', 'id'] }, 'project_relocate', '(id path)', '(path id)'],
    ['a key optional on one side only', { engine_launch: ['id', 'tool', 'project'] }, 'engine_launch',
      '(id tool project?)', '(id tool project)'],
    ['a key required on one side only', { project_forget: ['id?'] }, 'project_forget', '(id)', '(id?)'],
  ])('fails on %s, naming the command and both key lists', async (_case, change, name, ours, theirs) => {
    const result = await check(await namesFile(`${name}.txt`, tableOf(change)));
    expect(result.code).toBe(1);
    expect(result.stderr.trim().split('\n')).toEqual([
      `keys of ${name} differ: the client sends ${ours}, the native table reads ${theirs}`,
    ]);
  });

  // A record is held key by key, nested ones and alternatives included: what the
  // client sends must be read, what the native record requires must be sent.
  test.each([
    ['a renamed key of a nested alternative', {
      'maintenance_replace.replacement[kind=upgrade]': 'maintenance_replace.replacement[kind=upgrade]: release expected_sha256',
    }, [
      'record maintenance_replace.replacement[kind=upgrade]: the client sends release_id, which the native record does not read',
      'record maintenance_replace.replacement[kind=upgrade]: the client leaves out release, which the native record requires',
    ]],
    ['a key the client sends that the record does not read', {
      'distribution_install.profile': 'distribution_install.profile: id',
    }, ['record distribution_install.profile: the client sends fingerprint, which the native record does not read']],
    ['a renamed key two records down', {
      'maintenance_updates.source.repository[kind=https]': 'maintenance_updates.source.repository[kind=https]: address',
    }, [
      'record maintenance_updates.source.repository[kind=https]: the client sends url, which the native record does not read',
      'record maintenance_updates.source.repository[kind=https]: the client leaves out address, which the native record requires',
    ]],
    ['a renamed alternative', {
      'maintenance_replace.replacement[kind=upgrade]': 'maintenance_replace.replacement[kind=update]: release_id expected_sha256',
    }, ['record maintenance_replace.replacement[kind=upgrade]: the native table reads no such record']],
    ['a record the native table reads where the client declares none', {
      added: ['download_enqueue.request.components: name', 'engine_verify.id: deep'],
    }, [
      'record engine_verify.id: the native table reads a record, the client declares no keys for it',
      'record download_enqueue.request.components: the native table reads a record, the client declares no keys for it',
    ]],
    ['a record the client declares where the native table reads a plain value', {
      'distribution_install.profile': null,
    }, ['record distribution_install.profile: the native table reads no such record']],
    ['a text of other words', { 'text install_cancelled': 'text install_cancelled: Download canceled' }, [
      'text install_cancelled differs: the client holds "Download cancelled", the native table "Download canceled"',
    ]],
    ['a missing text', { 'text install_cancelled': null }, ['text install_cancelled is missing from the native table']],
  ])('fails on %s, naming the record or text', async (_case, lines, expected) => {
    const result = await check(await namesFile('records.txt', tableOf({}, lines)));
    expect(result.code).toBe(1);
    expect(result.stderr.trim().split('\n').sort()).toEqual([...expected].sort());
  });

  // What the page reads off an answer is held against the native answer's keys.
  test('fails on a key the page reads off an answer that the native answer lacks, naming where it is read', async () => {
    const result = await check(await namesFile('answers.txt', tableOf({}, {
      'answer maintenance_updates': 'answer maintenance_updates: registry_id installed channel release',
      'answer maintain_packages': 'answer maintain_packages: objects',
      'answer download_run': 'answer download_run[]: state diagnostic',
    })));
    expect(result.code).toBe(1);
    expect(result.stderr.trim().split('\n').map((line) => line.replace(/:\d+\)/, ':N)')).sort()).toEqual([
      'answer download_run: the page reads diagnostic (panels/DownloadQueue.jsx:N), but the native answer is a list',
      'answer download_run: the page reads state (panels/DownloadQueue.jsx:N), but the native answer is a list',
      'answer maintain_packages: the page reads removed (panels/PackageStorage.jsx:N), which the native answer does not have',
      'answer maintenance_updates: the page reads releases (panels/EngineMaintenance.jsx:N), which the native answer does not have',
    ]);
  });

  // Every row whose keys the table gives names its answer: a record's keys, a list's,
  // a tagged record's alternatives or none for a plain value.
  test.each([
    ['a row of the client that names none', { 'answer maintain_packages': null }, [
      'answer maintain_packages: the native row names no answer',
    ]],
    ['a row the client does not call that names none', { added: ['native_only: id'] }, [
      'answer native_only: the native row names no answer',
    ]],
  ])('fails on %s', async (_case, lines, expected) => {
    const result = await check(await namesFile('unnamed.txt', tableOf({}, lines)));
    expect(result.code).toBe(1);
    expect(result.stderr.trim().split('\n')).toEqual(expected);
  });

  test('a list of tagged records and a record known by its alternatives alone name their answers', async () => {
    const file = await namesFile('tagged.txt', tableOf({}, {
      'answer engine_register': 'answer engine_register[][state=ready]: id',
      'answer engine_default': 'answer engine_default[state=ready]: id',
    }));
    expect(await check(file)).toEqual({ code: 0, stdout: '', stderr: '' });
  });

  test('a key the native record may go without, sent or not, passes', async () => {
    const file = await namesFile('optional.txt', tableOf({}, {
      'distribution_install.profile': 'distribution_install.profile: id fingerprint? note?',
    }));
    expect(await check(file)).toEqual({ code: 0, stdout: '', stderr: '' });
  });

  test('an empty table misses every command; a missing file or argument is a usage failure', async () => {
    const empty = await check(await namesFile('empty.txt', ''));
    expect(empty.code).toBe(1);
    expect(empty.stderr.trim().split('\n')).toHaveLength(client.length + textLines.length);
    const absent = await check(path.join(dir, 'absent.txt'));
    expect(absent.code).toBe(2);
    expect(absent.stderr).toMatch(/^cannot read the native command names: /);
    expect((await check()).code).toBe(2);
  });
});

describe('answer-reads.mjs', () => {
  test('finds the keys read off an answer bound to a name, destructured, awaited or handed to then, and no others', () => {
    const text = [
      'async function load(source, sink) {',
      '  const found = await commands.maintenance_updates(1, source);',
      "  use(found.releases ?? [], found?.channel, found['computed']);",
      '  const { settings, diagnostics: shown } = await commands.startup_snapshot();',
      '  setJob(await commands.download_run(null, sink));',
      '  return (await commands.maintain_packages(null, false, 1)).objects;',
      '}',
      'commands.update_status().then((status) => <p>{status.reason}</p>, (failure) => failure.code);',
      'other.releases;',
    ].join('\n');
    expect(sourceReads(text)).toEqual([
      { command: 'maintenance_updates', key: 'releases', line: 3 },
      { command: 'maintenance_updates', key: 'channel', line: 3 },
      { command: 'startup_snapshot', key: 'settings', line: 4 },
      { command: 'startup_snapshot', key: 'diagnostics', line: 4 },
      { command: 'maintain_packages', key: 'objects', line: 6 },
      { command: 'update_status', key: 'reason', line: 8 },
    ]);
  });
});
