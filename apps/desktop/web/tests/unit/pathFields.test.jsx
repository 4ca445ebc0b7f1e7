// @vitest-environment jsdom
// Every path field of the pages, in the shell as the window has it: a text that
// is no full path is refused beside its field before any command runs, and "~"
// is the home directory the application directories of the diagnostics lie in.
import { act } from 'react';
import { beforeEach, describe, expect, test } from 'vitest';
import { App } from '../../src/App.jsx';
import { TEXTS } from '../../src/commands.js';
import { FULL_PATH_NEEDED, FULL_PATH_OR_HOME, HOME_NOT_EMPTY, fullPath, homeDirectory, newFolderPath } from '../../src/pathField.js';
import { button, click, container, enter, mountPerTest, render, scriptBridge, sent } from './page.js';

describe('what a path field sends', () => {
  test.each([
    ['/srv/QEL', '/home/u', '/srv/QEL', null],
    ['/', '/home/u', '/', null],
    ['~', '/home/u', '/home/u', null],
    ['~/QEL Projects/My Game', '/home/u', '/home/u/QEL Projects/My Game', null],
    ['~/x', '/', '/x', null],
    ['~/x', null, null, FULL_PATH_NEEDED],
    ['My Game', '/home/u', null, FULL_PATH_OR_HOME],
    ['./My Game', '/home/u', null, FULL_PATH_OR_HOME],
    ['../up', '/home/u', null, FULL_PATH_OR_HOME],
    [' /leading/blank', '/home/u', null, FULL_PATH_OR_HOME],
    ['~other/x', '/home/u', null, FULL_PATH_OR_HOME],
    ['https://mirror.example/qel/', '/home/u', null, FULL_PATH_OR_HOME],
    ['', '/home/u', null, null],
    ['   ', '/home/u', null, null],
  ])('%j with the home %j', (text, home, path, refusal) => {
    expect(fullPath(text, home)).toEqual({ path, refusal });
  });

  // A new project's folder: the home itself is never empty, however it is written.
  test.each([
    ['~', '/home/u', null, HOME_NOT_EMPTY],
    ['~/', '/home/u', null, HOME_NOT_EMPTY],
    ['/home/u', '/home/u', null, HOME_NOT_EMPTY],
    ['/home/u//', '/home/u', null, HOME_NOT_EMPTY],
    ['~', '/', null, HOME_NOT_EMPTY],
    ['/', '/', null, HOME_NOT_EMPTY],
    ['~/My Project', '/home/u', '/home/u/My Project', null],
    ['/home/user2', '/home/u', '/home/user2', null],
    ['~MyProj', '/home/u', null, FULL_PATH_OR_HOME],
    ['~', null, null, FULL_PATH_NEEDED],
    ['/home/u', null, '/home/u', null],
  ])('a new folder %j with the home %j', (text, home, path, refusal) => {
    expect(newFolderPath(text, home)).toEqual({ path, refusal });
  });

  const under = (home) => ({
    data: `${home}/.local/share/qellauncher`,
    config: `${home}/.config/qellauncher`,
    cache: `${home}/.cache/qellauncher`,
    logs: `${home}/.local/share/qellauncher/logs`,
    database: `${home}/.local/share/qellauncher/launcher.sqlite3`,
  });
  test.each([
    ['the default bases', under('/home/u'), '/home/u'],
    ['the root home', under(''), '/'],
    ['one base left under the home', { ...under('/home/u'), data: '/srv/data/qellauncher', cache: '/tmp/c/qellauncher' },
      '/home/u'],
    ['every base moved', { data: '/srv/d/qellauncher', config: '/srv/c/qellauncher', cache: '/srv/k/qellauncher' }, null],
    ['bases that disagree', { ...under('/home/u'), config: '/home/v/.config/qellauncher' }, null],
    ['no diagnostics', undefined, null],
  ])('the home directory of %s', (_name, paths, home) => {
    expect(homeDirectory(paths)).toBe(home);
  });
});

mountPerTest({ settleTurns: 4 });

const HOME = '/home/u';
const ENGINES = [{ id: 1, is_default: true, binary_dir: '/e1', build: { tools: ['editor', 'player'], source_version: '5.4.0' } }];
const PROJECTS = [
  { id: 'p1', manifest_path: '/work/Game/qelProject', name: 'Game', engine_version: '5.4.0', installation_id: null,
    favorite: false, last_launched: null, diagnostic: null,
    manifest: { id: 'p1', name: 'Game', engine_version: '5.4.0', description: null } },
  { id: 'p2', manifest_path: '/work/Gone/qelProject', name: 'Gone', engine_version: '5.4.0', installation_id: null,
    favorite: false, last_launched: null, diagnostic: 'No such file or directory', manifest: null },
];
const SAMPLE = { object: 's-1', digest: 'sd', kind: 'sample', current: true, retained_by: [], id: 'com.example.plain',
  name: 'Plain sample', version: '1.0.0', bytes: 5 };
const BOX = 'I independently obtained this trust root and verified its publisher.';

let calls;
let answers;
beforeEach(() => {
  answers = {
    startup_snapshot: () => ({
      settings: { theme: 'dark' },
      diagnostics: {
        version: '0.1.0', platform: 'linux', architecture: 'x86_64',
        paths: {
          data: `${HOME}/.local/share/qellauncher`, config: `${HOME}/.config/qellauncher`,
          cache: `${HOME}/.cache/qellauncher`, logs: `${HOME}/.local/share/qellauncher/logs`,
          database: `${HOME}/.local/share/qellauncher/launcher.sqlite3`,
        },
      },
    }),
    repository_preferences: () => null,
    engine_list: () => ENGINES,
    project_list: () => PROJECTS,
    engine_processes: () => [],
    maintenance_snapshot: () => ({ engines: [], projects: [], downloads: [], removals: [], cache: null, cache_error: null }),
    lifecycle_status: () => ({ active: [], tray_ready: false, close_to_tray: false, notifications: false, notice: null }),
    activation_next: () => null,
    maintain_packages: () => ({ objects: [SAMPLE], removed: [], reclaimable_bytes: 0 }),
    update_status: () => null,
    project_dependencies: () => ({ installation_id: 1, state: 'lock_required', detail: null, requirements: [],
      resolved: [], artifacts: [], index: null }),
    create_reference_project: () => PROJECTS[0],
    project_import: () => PROJECTS[0],
    project_discover: () => ({ projects: [], diagnostics: [] }),
    project_relocate: () => PROJECTS[1],
    engine_discover: () => [],
    engine_launch: () => ({ id: 'x', tool: 'editor', state: 'running', pid: 1, exit_code: null, error: null, log: '/l' }),
    set_repository_preferences: (args) => ({ ...args.preferences, root_identity: 'ab'.repeat(32) }),
    prepare_explicit_environment: () => ({ project: 'p1', engine_build: 'b', artifacts: [], index: '/i.json' }),
  };
  calls = scriptBridge(answers);
});

// The input labelled `label` (by its label's text or its own aria-label).
function input(label) {
  const named = container.querySelector(`input[aria-label="${label}"]`);
  if (named) return named;
  const around = [...container.querySelectorAll('label')].find((node) => node.textContent.startsWith(label));
  if (!around) throw new Error(`no field "${label}" in: ${container.textContent}`);
  return around.querySelector('input');
}
// The line beside the field that it names as its description, or null.
const note = (field) => document.getElementById(field.getAttribute('aria-describedby') ?? '')?.textContent ?? null;
const tick = (label) => act(async () => input(label).click());
const within = (name) => container.querySelector(`article[aria-label="${name}"]`);

// Each field: the page it is on, what opens it there, the action that sends it,
// what else that action needs once the field holds a full path, and where the
// sent path is in the command's arguments.
const FIELDS = [
  { field: 'New project folder', page: 'Samples', open: () => click('Select'), action: 'Create project',
    command: 'create_reference_project', sentPath: (args) => args.destination },
  { field: 'Project path', page: 'Projects', action: 'Import', command: 'project_import', sentPath: (args) => args.path },
  { field: 'Project path', page: 'Projects', action: 'Discover', command: 'project_discover',
    sentPath: (args) => args.path },
  { field: 'Project path', page: 'Projects', action: 'Relocate to entered path', within: () => within('Gone'),
    command: 'project_relocate', sentPath: (args) => args.path },
  { field: 'Local environment index', page: 'Projects', open: () => click('Dependencies', within('Game')),
    ready: () => tick('I trust the source of these native plugin binaries.'), action: 'Prepare local environment',
    command: 'prepare_explicit_environment', sentPath: (args) => args.environment },
  { field: 'Engine directory', page: 'Engine', action: 'Discover', command: 'engine_discover',
    sentPath: (args) => args.path },
  { field: 'Optional Editor project', page: 'Engine', action: 'Launch Editor', command: 'engine_launch',
    sentPath: (args) => args.project },
  { field: 'Optional Editor project', page: 'Engine', action: 'Launch Player', command: 'engine_launch',
    sentPath: (args) => args.project },
  { field: 'Repository', page: 'Settings', open: () => enter(input('Provisioned trust root'), '/keys/root.json'),
    ready: () => tick(BOX), action: 'Verify and save', command: 'set_repository_preferences',
    sentPath: (args) => args.preferences.source.path },
  { field: 'Provisioned trust root', page: 'Settings', open: () => enter(input('Repository'), '/srv/mirror'),
    ready: () => tick(BOX), action: 'Verify and save', command: 'set_repository_preferences',
    sentPath: (args) => args.preferences.trusted_root },
];

describe('every path field', () => {
  test.each(FIELDS.map((entry) => [entry.field, entry.action, entry]))(
    '"%s" refuses a relative path beside it before "%s" runs, and expands "~"',
    async (_field, _action, entry) => {
      await render(<App />);
      await click(entry.page);
      await entry.open?.();
      const field = () => input(entry.field);
      const action = () => button(entry.action, entry.within?.() ?? container);

      await enter(field(), 'My Game');
      await entry.ready?.();
      expect(note(field())).toBe(FULL_PATH_OR_HOME);
      expect(field().getAttribute('aria-invalid')).toBe('true');
      expect(action().disabled).toBe(true);

      await enter(field(), '~/QEL Projects/My Game');
      await entry.ready?.();
      expect(note(field())).toBeNull();
      expect(action().disabled).toBe(false);
      await act(async () => action().click());
      const made = sent(calls, entry.command);
      expect(made).toHaveLength(1);
      expect(entry.sentPath(made[0])).toBe(`${HOME}/QEL Projects/My Game`);
    },
  );

  test('the engine directory form refuses a relative path also when submitted with Enter', async () => {
    await render(<App />);
    await click('Engine');
    await enter(input('Engine directory'), 'QEL/Output');
    await act(async () => input('Engine directory').form.requestSubmit());
    expect(sent(calls, 'engine_discover')).toEqual([]);
  });
});

const select = (label) =>
  [...container.querySelectorAll('label')].find((node) => node.textContent.startsWith(label)).querySelector('select');
const alerts = () => [...container.querySelectorAll('[role="alert"]')].map((node) => node.textContent);

describe('a field says what it needs before anything runs', () => {
  test('"~" alone as a new project folder is refused beside it as the home, which is not empty', async () => {
    await render(<App />);
    await click('Samples');
    await click('Select');
    const field = () => input('New project folder');
    for (const home of ['~', '~/', HOME]) {
      await enter(field(), home);
      expect(note(field())).toBe(HOME_NOT_EMPTY);
      expect(button('Create project').disabled).toBe(true);
    }
    await enter(field(), '~/My Game');
    expect(note(field())).toBeNull();
    await click('Create project');
    expect(sent(calls, 'create_reference_project').map((args) => args.destination)).toEqual([`${HOME}/My Game`]);
  });

  test.each([
    ['where no folder can be made', { code: 'invalid_input', message: TEXTS.project_folder_not_creatable },
      TEXTS.project_folder_not_creatable],
    ['too long', { code: 'io', message: 'project I/O: File name too long' },
      'This path is too long: one of its names has more than 255 characters, or the whole more than 4096.'],
  ])('a new project folder refused as %s says so beside it', async (_name, refusal, reason) => {
    answers.create_reference_project = () => Promise.reject(refusal);
    await render(<App />);
    await click('Samples');
    await click('Select');
    await enter(input('New project folder'), '/proc/qel-x');
    await click('Create project');
    expect(note(input('New project folder'))).toBe(reason);
    expect(alerts()).toEqual([]);
  });

  const SHAPE = 'Repository URL must be HTTPS with a trailing slash and no credentials, query, or fragment.';
  test.each([
    ['http://mirror.example/qel/', SHAPE],
    ['https://mirror.example/qel', SHAPE],
    ['https://user:secret@mirror.example/qel/', SHAPE],
    ['https://mirror.example/qel/?', SHAPE],
    ['https://mirror.example/qel/#top', SHAPE],
    ['mirror.example/qel/', 'Invalid HTTPS repository URL.'],
    ['https://mirror.example/qel/', null],
    ['  https://mirror.example:8443/qel/ ', null],
  ])('the HTTPS address %j is checked beside its field', async (address, refusal) => {
    await render(<App />);
    await click('Settings');
    await enter(select('Source'), 'https');
    await enter(input('Provisioned trust root'), '/keys/root.json');
    await enter(input('Repository'), address);
    await tick(BOX);
    expect(note(input('Repository'))).toBe(refusal);
    expect(input('Repository').getAttribute('aria-invalid')).toBe(refusal ? 'true' : null);
    expect(button('Verify and save').disabled).toBe(refusal !== null);
    if (refusal !== null) return;
    await click('Verify and save');
    expect(sent(calls, 'set_repository_preferences').map((args) => args.preferences.source)).toEqual([
      { kind: 'https', url: address.trim() },
    ]);
  });
});

describe('an error beside a field goes when the field is edited', () => {
  const refusal = { code: 'io', message: 'Engine project creation failed (exit code 3). See /l/create.log.' };

  test('a failed creation goes when the new project folder is edited', async () => {
    await render(<App />);
    await click('Samples');
    await click('Select');
    answers.create_reference_project = () => Promise.reject(refusal);
    await enter(input('New project folder'), '~/Taken');
    await click('Create project');
    expect(alerts()).toEqual([expect.stringContaining(refusal.message)]);
    await enter(input('New project folder'), '~/Taken 2');
    expect(alerts()).toEqual([]);
  });

  test.each([
    ['the repository location', () => enter(input('Repository'), '/srv/other')],
    ['the trust root', () => enter(input('Provisioned trust root'), '/keys/other.json')],
    ['the source', () => enter(select('Source'), 'https')],
  ])('a refused save goes when %s is edited', async (_name, edit) => {
    await render(<App />);
    await click('Settings');
    answers.set_repository_preferences = () =>
      Promise.reject({ code: 'trust', message: 'trust root refused' });
    await enter(input('Repository'), '/srv/mirror');
    await enter(input('Provisioned trust root'), '/keys/root.json');
    await tick(BOX);
    await click('Verify and save');
    expect(alerts()).toEqual([expect.stringContaining('trust root refused')]);
    await edit();
    expect(alerts()).toEqual([]);
  });
});
