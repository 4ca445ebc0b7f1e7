import { execFile } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { COMMANDS, commands, createClient } from '../../src/commands.js';

// One row per command of the client: the values a page passes and the exact
// argument object the native side must receive.
const CALLS = [
  ['startup_snapshot', [], {}],
  ['set_theme', ['light'], { theme: 'light' }],
  ['engine_list', [], {}],
  ['project_list', [], {}],
  ['lifecycle_status', [], {}],
  ['lifecycle_preferences', [true, false], { closeToTray: true, notifications: false }],
  ['lifecycle_hide', [], {}],
  ['lifecycle_quit', [], {}],
  ['activation_next', [], {}],
  ['activation_acknowledge', [7], { id: 7 }],
  ['pick_native_path', ['trusted_root'], { kind: 'trusted_root' }],
  ['repository_preferences', [], {}],
  [
    'set_repository_preferences',
    [{ source: { kind: 'local', path: '/srv/mirror' }, trusted_root: '/keys/root.json', channel: 'stable' }],
    { preferences: { source: { kind: 'local', path: '/srv/mirror' }, trusted_root: '/keys/root.json', channel: 'stable' } },
  ],
  ['update_status', [], {}],
  ['support_report', [], {}],
  ['support_export', [], {}],
];

describe('command client', () => {
  test('every command of the client has its row here', () => {
    expect(CALLS.map(([name]) => name).sort()).toEqual(Object.keys(COMMANDS).sort());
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

  test('the page has no client for a command outside the table, and the table cannot change', () => {
    expect(commands.get_settings).toBeUndefined();
    expect(commands.diagnostics).toBeUndefined();
    expect(Object.isFrozen(COMMANDS) && Object.isFrozen(commands)).toBe(true);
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

  test('passes when the native table has every command of the client, among others, with CRLF endings', async () => {
    const file = await namesFile('all.txt', ['get_settings', ...client, 'diagnostics', ''].join('\r\n'));
    expect(await check(file)).toEqual({ code: 0, stdout: '', stderr: '' });
  });

  test('fails listing each missing or misspelt command', async () => {
    const native = client
      .filter((name) => name !== 'activation_next')
      .map((name) => (name === 'set_theme' ? 'set_Theme' : name))
      .map((name) => (name === 'engine_list' ? 'engine_lis' : name));
    const result = await check(await namesFile('some.txt', `${native.join('\n')}\n`));
    expect(result.code).toBe(1);
    expect(result.stderr.trim().split('\n').sort()).toEqual(
      ['activation_next', 'engine_list', 'set_theme'].map((name) => `missing from the native command table: ${name}`),
    );
  });

  test('an empty table misses every command; a missing file or argument is a usage failure', async () => {
    const empty = await check(await namesFile('empty.txt', ''));
    expect(empty.code).toBe(1);
    expect(empty.stderr.trim().split('\n')).toHaveLength(client.length);
    const absent = await check(path.join(dir, 'absent.txt'));
    expect(absent.code).toBe(2);
    expect(absent.stderr).toMatch(/^cannot read the native command names: /);
    expect((await check()).code).toBe(2);
  });
});
