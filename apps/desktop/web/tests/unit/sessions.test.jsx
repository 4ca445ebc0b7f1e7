// @vitest-environment jsdom
// An action outlives the page that started it: the shell built afresh (a reload)
// or a page left and opened again learns what still runs, keeps its buttons busy,
// shows the progress and cancel of an install, and reads again what changed when
// it ends. The reload is a second shell in the same session storage.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { App } from '../../src/App.jsx';
import { activityRunning, createActivities, unseenActivity } from '../../src/sessions.js';
import {
  button, container, deferred, localEngine, mountPerTest, remount, render, scriptBridge, sent, settle, shellAnswers,
} from './page.js';

mountPerTest({ settleTurns: 2 });

// The session's recent activities as the shell keeps them; "active" counts the
// running ones per label.
const running = (id, command, label) => ({ id, command, label, state: 'running', result: null, error: null });
const ended = (id, command, label, { result = null, error = null } = {}) =>
  ({ id, command, label, state: 'ended', result, error });
const counted = (recent) => {
  const counts = new Map();
  for (const record of recent)
    if (record.state === 'running' && record.label) counts.set(record.label, (counts.get(record.label) ?? 0) + 1);
  return [...counts].sort(([a], [b]) => (a < b ? -1 : 1)).map(([label, count]) => ({ label, count }));
};
const status = (recent) => ({
  active: counted(recent), tray_ready: false, close_to_tray: false, notifications: false, notice: null, recent,
});
const snapshot = { engines: [], projects: [], downloads: [], removals: [], cache: null, cache_error: null };
const engine = localEngine;
const SAVED = {
  source: { kind: 'local', path: '/srv/mirror' }, trusted_root: '/keys/root.json', channel: 'stable',
  root_identity: 'ab'.repeat(32),
};

let answers;
let calls;
let recent;
beforeEach(() => {
  vi.stubGlobal('scrollTo', () => {});
  sessionStorage.clear();
  recent = [];
  answers = { ...shellAnswers(() => status(recent)), maintenance_snapshot: () => snapshot };
  calls = scriptBridge(answers);
});
afterEach(() => {
  vi.unstubAllGlobals();
  sessionStorage.clear();
});

const nav = async (page) => {
  await act(async () => container.querySelector(`nav button[aria-current]`) && undefined);
  const target = [...container.querySelectorAll('nav button')].find((node) => node.textContent === page);
  await act(async () => target.click());
  await settle();
};
const card = (id) => container.querySelector(`[aria-label="Engine #${id}"]`);
const cardButton = (id, name) => [...card(id).querySelectorAll('button')].find((node) => node.textContent === name);
// A button that waits: disabled, or shown so while it keeps its focus.
const waits = (control) => control.disabled || control.getAttribute('aria-disabled') === 'true';
// Lets the lifecycle poll run once more.
const nextPoll = async () => {
  await act(async () => vi.advanceTimersByTime(1000));
  await settle(3);
};

describe('the store of the session\'s activities', () => {
  test('a page follows its commands: running ones, calls on their way, the newest ended one not shown', () => {
    const store = createActivities();
    expect(activityRunning(store.get(), {}, ['engine_verify'])).toBe(false);
    store.take([running(1, 'engine_verify', 'Verify engine files'), ended(2, 'engine_default', 'Change default engine')]);
    expect(activityRunning(store.get(), {}, ['engine_verify'])).toBe(true);
    expect(activityRunning(store.get(), {}, ['engine_default'])).toBe(false);
    expect(activityRunning(store.get(), { engine_default: 1 }, ['engine_default'])).toBe(true);
    expect(unseenActivity(store.get(), ['engine_default'])?.id).toBe(2);
    expect(unseenActivity(store.get(), ['engine_verify'])).toBeNull();

    // Shown once, it is no page's to show again, also after a reload.
    store.see([2]);
    expect(unseenActivity(store.get(), ['engine_default'])).toBeNull();
    expect(unseenActivity(createActivities().get(), ['engine_default'])).toBeNull();
    const reloaded = createActivities();
    reloaded.take([ended(2, 'engine_default', 'Change default engine'), ended(3, 'engine_default', 'x')]);
    expect(unseenActivity(reloaded.get(), ['engine_default'])?.id).toBe(3);
    // The ids the shell no longer keeps are let go.
    reloaded.take([ended(3, 'engine_default', 'x')]);
    expect(reloaded.get().shown).toEqual([]);
  });

  test('what an action showed from its answer is claimed: what ended after it began, in the next status', () => {
    const store = createActivities();
    store.take([ended(4, 'engine_verify', 'Verify engine files')]);
    store.claim(['engine_verify'], 4);
    store.take([ended(4, 'engine_verify', 'Verify engine files'), ended(5, 'engine_verify', 'Verify engine files')]);
    expect(store.get().shown).toEqual([5]);
    expect(unseenActivity(store.get(), ['engine_verify'])?.id).toBe(4);
    // Once: a later activity is no action's of this page.
    store.take([ended(5, 'engine_verify', 'Verify engine files'), ended(6, 'engine_verify', 'Verify engine files')]);
    expect(unseenActivity(store.get(), ['engine_verify'])?.id).toBe(6);
  });

  test('an answered call ends what the last status listed running, until the next status', () => {
    const store = createActivities();
    store.take([running(1, 'distribution_install', 'Install engine')]);
    store.answer(['distribution_install']);
    expect(activityRunning(store.get(), {}, ['distribution_install'])).toBe(false);
    store.take([running(1, 'distribution_install', 'Install engine')]);
    expect(activityRunning(store.get(), {}, ['distribution_install'])).toBe(true);
  });
});

describe('each outcome crosses once', () => {
  // A record as the shell sends it with the end number `end`; `told` leaves its
  // outcome out, as the shell does for what the page has.
  const at = (record, end, told = false) => ({ ...record, ended: end, ...(told ? { result: null, error: null } : {}) });

  test('the store asks for what it has not been told and keeps what it was', () => {
    const store = createActivities();
    expect(store.since()).toBe(0);
    const failure = { code: 'storage', message: 'database is locked' };
    store.take([at(ended(1, 'engine_default', 'Change default engine', { error: failure }), 1),
      at(running(2, 'distribution_install', 'Install engine'), 0)]);
    expect(store.since()).toBe(1);
    const first = store.get();
    // A status that leaves the told outcome out changes nothing.
    store.take([at(ended(1, 'engine_default', 'Change default engine'), 1, true),
      at(running(2, 'distribution_install', 'Install engine'), 0)]);
    expect(store.get()).toBe(first);
    expect(unseenActivity(store.get(), ['engine_default']).error).toEqual(failure);
    // What ends later comes with its outcome, and is asked after.
    const installed = { registry: { id: 9 } };
    store.take([at(ended(1, 'engine_default', 'Change default engine'), 1, true),
      at(ended(2, 'distribution_install', 'Install engine', { result: installed }), 2)]);
    expect(store.since()).toBe(2);
    expect(store.get().records.map((record) => [record.id, record.result, record.error])).toEqual([
      [1, null, failure], [2, installed, null]]);
  });

  test('the status poll sends the end number of the last outcome taken', async () => {
    vi.useFakeTimers();
    recent = [at(ended(3, 'engine_default', 'Change default engine'), 5)];
    await render(<App />);
    await nextPoll();
    const sinces = sent(calls, 'lifecycle_status').map((args) => args.since);
    expect(sinces[0]).toBe(0);
    expect(sinces.at(-1)).toBe(5);
  });
});

describe('a page left during its action', () => {
  test('"Set default" keeps the Engine page busy when it is opened again, and its cards follow the change', async () => {
    const change = deferred();
    answers.engine_default = () => change.promise;
    await render(<App />);
    await nav('Engine');
    await act(async () => cardButton(2, 'Set default').click());
    await settle();
    await nav('Home');
    await nav('Engine');
    expect(waits(cardButton(2, 'Set default'))).toBe(true);
    expect(waits(cardButton(1, 'Unregister'))).toBe(true);
    expect(button('Refresh', container.querySelector('[aria-labelledby="registered-heading"]')).disabled).toBe(true);

    answers.engine_list = () => [engine(1, false), engine(2, true)];
    await act(async () => change.resolve(null));
    await settle(4);
    expect(card(2).querySelector('h3').textContent).toBe('shipping #2 · Default');
    expect(cardButton(2, 'Set default').disabled).toBe(true);
    expect(cardButton(1, 'Set default').disabled).toBe(false);
    expect(cardButton(1, 'Unregister').disabled).toBe(false);
  });
});

describe('what ends while its page is left is shown when it is next shown', () => {
  const managedEngine = (id) => ({ ...engine(id, id === 1), managed: true });
  test.each([
    ['a failed "Set default" says why', 'Set default', 2, 'engine_default', 'Change default engine',
      { error: { code: 'storage', message: 'database is locked' } },
      (text) => expect(container.querySelector('[role=alert]').textContent).toBe(
        '[storage] database is locked Check the Launcher database and local storage.')],
    ['a "Verify files" that found damage shows its result on the card', 'Verify files', 1, 'engine_verify',
      'Verify engine files',
      { result: { registry_id: 1, clean: false, error: null,
        report: { checked_files: 9, issue_count: 1, issues: [{ path: 'bin/qel', detail: 'digest mismatch' }] } } },
      () => expect(card(1).textContent).toContain('Integrity verification failed · 9 files checked')],
  ])('%s', async (_name, label, id, command, activity, outcome, check) => {
    vi.useFakeTimers();
    const answer = deferred();
    answers.engine_list = () => [managedEngine(1), managedEngine(2)];
    answers[command] = () => answer.promise;
    await render(<App />);
    await nav('Engine');
    await act(async () => cardButton(id, label).click());
    await settle();
    recent = [running(1, command, activity)];
    await nextPoll();
    await nav('Home');
    recent = [ended(1, command, activity, outcome)];
    await act(async () => (outcome.error ? answer.reject(outcome.error) : answer.resolve(outcome.result)));
    await nextPoll();
    await nav('Engine');
    await settle(3);
    check();
    // Shown once: opened again, the page starts without it.
    await nav('Home');
    await nav('Engine');
    await settle(3);
    expect(container.textContent).not.toContain('database is locked');
    expect(container.textContent).not.toContain('Integrity verification failed');
  });

  test('an uninstall or a repair holds the actions of the engine cards until it ends', async () => {
    vi.useFakeTimers();
    answers.engine_list = () => [managedEngine(1)];
    recent = [running(1, 'maintenance_uninstall', 'Quarantine engine')];
    await render(<App />);
    await nav('Engine');
    await settle(3);
    for (const name of ['Verify files', 'Unregister', 'Launch Inspector']) expect(waits(cardButton(1, name))).toBe(true);
    recent = [ended(1, 'maintenance_uninstall', 'Quarantine engine', { result: null })];
    await nextPoll();
    await settle(3);
    for (const name of ['Verify files', 'Unregister', 'Launch Inspector']) expect(cardButton(1, name).disabled).toBe(false);
  });

  test('Home reads both lists again when an action of another page load ends', async () => {
    vi.useFakeTimers();
    recent = [running(1, 'engine_default', 'Change default engine'), running(2, 'project_import', 'Import project')];
    await render(<App />);
    await settle(3);
    expect(container.textContent).toContain('· Default');
    const engines = sent(calls, 'engine_list').length;
    const projects = sent(calls, 'project_list').length;
    answers.engine_list = () => [engine(1, false), engine(2, true)];
    answers.project_list = () => [{ id: 'p1', manifest_path: '/work/Game/qelProject', name: 'Game',
      engine_version: '5.4.0', installation_id: null, favorite: false, last_launched: null, diagnostic: null,
      manifest: { id: 'p1', name: 'Game', engine_version: '5.4.0', description: null } }];
    recent = [ended(1, 'engine_default', 'Change default engine'), ended(2, 'project_import', 'Import project')];
    await nextPoll();
    await settle(3);
    expect(sent(calls, 'engine_list').length).toBeGreaterThan(engines);
    expect(sent(calls, 'project_list').length).toBeGreaterThan(projects);
    expect(container.textContent).toContain('Game');
  });
});

describe('every panel names its commands', () => {
  const inventory = { objects: [], reclaimable_bytes: 0, removed: 0 };
  const panelOf = (name) => container.querySelector(`section[aria-label="${name}"]`) ??
    [...container.querySelectorAll('h2')].find((node) => node.textContent === name)?.closest('section');
  // [page, panel, command, its activity label, its result, what the panel then says]
  test.each([
    ['Settings', 'Diagnostics and support', 'support_export', 'Export support report',
      { path: '/home/u/qel-launcher-support-x.json', bytes: 912 }, 'Saved 912 bytes to /home/u/qel-launcher-support-x.json'],
    ['Settings', 'Package storage', 'verify_package', 'Verify installed package', null,
      'Installed package inventory verified.'],
    ['Plugins', 'Plugin catalog', 'acquire_plugin', 'Install plugin packages',
      { fingerprint: 'f', plugins: [], download_bytes: 0, installed_bytes: 0 }, 'Plugin package installed and verified.'],
  ])('%s: %s is busy with its %s of an earlier page load, and says how it ended', async (page, panel, command, label, result, said) => {
    vi.useFakeTimers();
    answers.maintain_packages = () => inventory;
    answers.update_status = () => ({ enabled: false, current_version: '0.1.0', reason: null });
    recent = [running(7, command, label)];
    await render(<App />);
    await nav(page);
    await nextPoll();
    expect(panelOf(panel).textContent).toMatch(/Working…|Collecting or exporting diagnostics…/);
    recent = [ended(7, command, label, { result })];
    await nextPoll();
    expect(panelOf(panel).textContent).toContain(said);
    expect(panelOf(panel).textContent).not.toMatch(/Working…|Collecting or exporting diagnostics…/);
  });
});

describe('a reload during an action', () => {
  test('the page loaded again opens where the user was, not on Home', async () => {
    vi.useFakeTimers();
    await render(<App />);
    await nav('Downloads');
    remount();
    await render(<App />);
    await settle(3);
    expect(container.querySelector('nav button[aria-current]').textContent).toBe('Downloads');
    expect(container.querySelector('h1').textContent).toBe('Downloads');
  });

  test('an install goes on with its progress and cancel, holds the install flow, and its engine shows when it ends', async () => {
    vi.useFakeTimers();
    answers.repository_preferences = () => SAVED;
    answers.distribution_cancel = () => null;
    // The page load before the reload had started the install on channel 7.
    sessionStorage.setItem('qel.lastChannel', '7');
    sessionStorage.setItem('qel.channel.distribution_install', '7');
    recent = [running(1, 'distribution_install', 'Install engine')];
    await render(<App />);
    await nav('Engine');
    await settle(3);
    expect(container.textContent).toContain('Downloading Engine archives');
    expect(container.querySelector('progress[aria-label="Installation progress"]')).not.toBeNull();
    expect(waits(button('Load compatible stable releases'))).toBe(true);

    await act(async () => globalThis.__qelChannel(7, 40, { phase: 'download', target: 'runtime.zip', received: 1024 ** 3,
      total: 4 * 1024 ** 3 }));
    expect(container.textContent).toContain('1.00 GiB / 4.00 GiB for this archive');
    expect(container.textContent).toContain('runtime.zip');
    await act(async () => button('Cancel download').click());
    expect(sent(calls, 'distribution_cancel')).toEqual([{}]);

    // A call of this page load does not reuse the channel of the one before.
    answers.download_run = () => null;
    const read = sent(calls, 'engine_list').length;
    answers.engine_list = () => [engine(1, true), engine(2, false), engine(3, false)];
    recent = [ended(1, 'distribution_install', 'Install engine', { result: { registry: { id: 3 } } })];
    await nextPoll();
    expect(container.textContent).not.toContain('Downloading Engine archives');
    expect(sent(calls, 'engine_list').length).toBeGreaterThan(read);
    expect(card(3)).not.toBeNull();
    expect(button('Load compatible stable releases').disabled).toBe(false);
    expect(sessionStorage.getItem('qel.channel.distribution_install')).toBeNull();
  });

  test('an install taken up after a reload shows its archive and bytes as the shell kept them, before its next payload', async () => {
    vi.useFakeTimers();
    answers.repository_preferences = () => SAVED;
    sessionStorage.setItem('qel.lastChannel', '7');
    sessionStorage.setItem('qel.channel.distribution_install', '7');
    const GIB = 1024 ** 3;
    const kept = { phase: 'download', target: 'editor.zip', received: 2 * GIB, total: 8 * GIB };
    recent = [{ ...running(1, 'distribution_install', 'Install engine'), progress: kept }];
    await render(<App />);
    await nav('Engine');
    await settle(3);
    expect(container.textContent).toContain('editor.zip');
    expect(container.textContent).toContain('2.00 GiB / 8.00 GiB for this archive');
    expect(container.querySelector('progress[aria-label="Installation progress"]')).toBeNull();
    // The record follows the install while no payload came; the channel's own wins.
    recent = [{ ...running(1, 'distribution_install', 'Install engine'), progress: { ...kept, received: 3 * GIB } }];
    await nextPoll();
    expect(container.textContent).toContain('3.00 GiB / 8.00 GiB for this archive');
    await act(async () => globalThis.__qelChannel(7, 50, { ...kept, received: 5 * GIB }));
    recent = [{ ...running(1, 'distribution_install', 'Install engine'), progress: { ...kept, received: 4 * GIB } }];
    await nextPoll();
    expect(container.textContent).toContain('5.00 GiB / 8.00 GiB for this archive');
  });

  test('a download job run taken up after a reload shows its transfer as the shell kept it', async () => {
    vi.useFakeTimers();
    answers.maintenance_snapshot = () => snapshot;
    sessionStorage.setItem('qel.lastChannel', '3');
    sessionStorage.setItem('qel.channel.download_run', '3');
    const kept = { target: 'archives/editor.zip', received: 1024 ** 3, total: 2 * 1024 ** 3 };
    recent = [{ ...running(1, 'download_run', 'Run download job'), progress: kept }];
    await render(<App />);
    await nav('Downloads');
    await settle(3);
    expect(container.textContent).toContain('archives/editor.zip: 1.00 GiB / 2.00 GiB');
  });

  test('a download job run goes on in its row and transfer line, holds the queue, and is read again when it ends', async () => {
    vi.useFakeTimers();
    const GIB = 1024 ** 3;
    const job = (state, completed) => ({
      id: 'job-1', release_id: 'qel-5.4.0-linux', state, cancel_requested: false, attempts: 1,
      completed_archives: completed, total_archives: 2, completed_bytes: completed * 2 * GIB, total_bytes: 4 * GIB,
      diagnostic: null,
    });
    let downloads = [job('running', 0)];
    answers.maintenance_snapshot = () => ({ ...snapshot, downloads });
    sessionStorage.setItem('qel.lastChannel', '3');
    sessionStorage.setItem('qel.channel.download_run', '3');
    recent = [running(1, 'download_run', 'Run download job')];
    await render(<App />);
    await nav('Downloads');
    await settle(3);
    expect(waits(button('Run next job'))).toBe(true);
    expect(button('Cancel').disabled).toBe(false);
    await act(async () => globalThis.__qelChannel(3, 9, { target: 'archives/runtime.zip', received: 1.35 * GIB,
      total: 2 * GIB }));
    expect(container.textContent).toContain('archives/runtime.zip: 1.35 GiB / 2.00 GiB');
    const row = () => container.querySelector('[aria-label="Download job job-1"]').textContent;
    expect(row()).toContain('0 / 2 verified archives · 1.35 GiB / 4.00 GiB');

    downloads = [job('completed', 2)];
    recent = [ended(1, 'download_run', 'Run download job')];
    await nextPoll();
    expect(row()).toContain('qel-5.4.0-linux · completed');
    expect(row()).toContain('2 / 2 verified archives · 4.00 GiB / 4.00 GiB');
    expect(container.textContent).not.toContain('archives/runtime.zip');
    // The queue is free again; with no job queued, that is what keeps it.
    const next = button('Run next job');
    expect(document.getElementById(next.getAttribute('aria-describedby')).textContent).toBe(
      'No job is queued: queue archives on the Engine page.',
    );
  });

  test('an engine action keeps the cards busy until it ends, then they are read again', async () => {
    vi.useFakeTimers();
    recent = [running(1, 'engine_default', 'Change default engine')];
    await render(<App />);
    await nav('Engine');
    await settle(3);
    expect(waits(cardButton(2, 'Set default'))).toBe(true);
    expect(waits(cardButton(1, 'Unregister'))).toBe(true);

    answers.engine_list = () => [engine(1, false), engine(2, true)];
    recent = [ended(1, 'engine_default', 'Change default engine')];
    await nextPoll();
    expect(card(2).querySelector('h3').textContent).toBe('shipping #2 · Default');
    expect(cardButton(1, 'Set default').disabled).toBe(false);
  });

  test('a project import keeps the Projects page busy until it ends, then the new project is listed', async () => {
    vi.useFakeTimers();
    answers.maintain_packages = () => ({ objects: [], removed: [], reclaimable_bytes: 0 });
    recent = [running(1, 'project_import', 'Import project')];
    await render(<App />);
    await nav('Projects');
    await settle(3);
    expect(button('Refresh').disabled).toBe(true);
    answers.project_list = () => [{
      id: 'p1', manifest_path: '/work/Game/qelProject', name: 'Game', engine_version: '5.4.0', installation_id: null,
      favorite: false, last_launched: null, diagnostic: null,
      manifest: { id: 'p1', name: 'Game', engine_version: '5.4.0', description: 'A game' },
    }];
    recent = [ended(1, 'project_import', 'Import project')];
    await nextPoll();
    expect(container.querySelector('article[aria-label="Game"]')).not.toBeNull();
    expect(button('Refresh').disabled).toBe(false);
  });

  const repositoryField = (label) =>
    [...container.querySelectorAll('label')].find((node) => node.textContent.startsWith(label)).querySelector('input');
  const repositoryPanel = () => container.querySelector('[aria-labelledby="repository-heading"]');
  const SAVE = 'set_repository_preferences';

  test('"Verify and save" still on its way: the shell and Settings take the saved repository once it lands', async () => {
    vi.useFakeTimers();
    recent = [running(1, SAVE, null)];
    await render(<App />);
    await nav('Settings');
    expect(repositoryField('Repository').value).toBe('');
    expect(waits(button('Verify and save'))).toBe(true);
    expect(repositoryField('Repository').disabled).toBe(true);

    answers.repository_preferences = () => SAVED;
    recent = [ended(1, SAVE, null, { result: SAVED })];
    await nextPoll();
    await settle(3);
    expect(repositoryField('Repository').value).toBe('/srv/mirror');
    expect(container.textContent).toContain('Saved trust anchor');
    expect(repositoryPanel().querySelector('[role=status]').textContent).toBe('Repository verified and saved.');
    expect(repositoryField('Repository').disabled).toBe(false);
    await nav('Engine');
    expect(button('Load compatible stable releases')).toBeDefined();
    const follows = sent(calls, 'repository_preferences').length;
    await nextPoll();
    await nextPoll();
    expect(sent(calls, 'repository_preferences').length).toBe(follows);
    // Said once: the next Settings page says nothing of it.
    await nav('Settings');
    expect(repositoryPanel().querySelector('[role=status]')).toBeNull();
  });

  test('a refused save on the page shown keeps what was typed, and says why once', async () => {
    vi.useFakeTimers();
    const save = deferred();
    answers.set_repository_preferences = () => save.promise;
    // Each read is a new copy, as from the native side.
    answers.repository_preferences = () => ({ ...SAVED });
    await render(<App />);
    await nav('Settings');
    const type = async (input, value) =>
      act(async () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
        input.dispatchEvent(new Event('input', { bubbles: true }));
      });
    await type(repositoryField('Repository'), '/srv/other');
    await type(repositoryField('Provisioned trust root'), '/keys/other.json');
    await act(async () => repositoryField('I independently obtained').click());
    await act(async () => button('Verify and save').click());
    recent = [running(1, SAVE, null)];
    await nextPoll();
    const refusal = { code: 'trust', message: 'root metadata signature invalid' };
    recent = [ended(1, SAVE, null, { error: refusal })];
    await act(async () => save.reject(refusal));
    await nextPoll();
    await settle(3);
    expect(repositoryField('Repository').value).toBe('/srv/other');
    expect(repositoryField('Provisioned trust root').value).toBe('/keys/other.json');
    expect([...repositoryPanel().querySelectorAll('[role=alert]')].map((node) => node.textContent)).toEqual([
      '[trust] root metadata signature invalid Verify publisher trust and current signed metadata. Do not bypass verification.',
    ]);
  });

  test('a save that failed after the reload: Settings says why at once, and its form is free', async () => {
    vi.useFakeTimers();
    answers.repository_preferences = () => SAVED;
    recent = [ended(1, SAVE, null, { error: { code: 'trust', message: 'root metadata signature invalid' } })];
    await render(<App />);
    await nav('Settings');
    await settle(3);
    expect(repositoryPanel().querySelector('[role=alert]').textContent).toBe(
      '[trust] root metadata signature invalid Verify publisher trust and current signed metadata. Do not bypass verification.',
    );
    expect(repositoryPanel().textContent).not.toContain('Working…');
    expect(repositoryField('Repository').disabled).toBe(false);
    expect(repositoryField('Repository').value).toBe('/srv/mirror');
  });

  const managed = (id) => ({ ...engine(id, false), managed: true });
  const CANCELLED = { code: 'distribution', message: 'Download cancelled' };
  // How it ends is the outcome the session kept for it, never guessed from the
  // engines it left: a restore meanwhile registers an engine too.
  // The cancel was pressed on the page before the reload; the install has not ended
  // yet when the new page takes it up.
  test('an install taken up after a reload whose cancel was asked for before it', async () => {
    vi.useFakeTimers();
    answers.repository_preferences = () => SAVED;
    answers.engine_list = () => [managed(1)];
    sessionStorage.setItem('qel.lastChannel', '7');
    sessionStorage.setItem('qel.channel.distribution_install', '7');
    recent = [{ ...running(1, 'distribution_install', 'Install engine'), cancel_requested: true }];
    await render(<App />);
    await nav('Engine');
    await settle(3);
    const heading = container.querySelector('#install-progress-heading');
    expect(heading.textContent.endsWith(' (cancelling)')).toBe(true);
    expect(button('Cancel download').disabled).toBe(true);

    recent = [{ ...ended(1, 'distribution_install', 'Install engine', { error: CANCELLED }), cancel_requested: true }];
    await nextPoll();
    await settle(3);
    expect(container.querySelector('#install-progress-heading')).toBeNull();
    expect(container.querySelector('.install-outcome').textContent).toBe('Download cancelled');
    expect([...container.querySelectorAll('[role=alert]')]).toEqual([]);
  });

  test.each([
    ['registers an engine: its card', { result: { registry: { id: 3 } } }, [managed(1), managed(3)], false, 'registered'],
    ['is cancelled from this page while a restore registered an engine: the cancel line', { error: CANCELLED },
      [managed(1), managed(3)], true, 'Download cancelled'],
    ['fails: its failure', { error: { code: 'io', message: 'disk full' } }, [managed(1)], false,
      '[io] disk full Check local storage, access and available space.'],
  ])('an install taken up after a reload that %s', async (_name, outcome, after, cancel, ending) => {
    vi.useFakeTimers();
    answers.repository_preferences = () => SAVED;
    answers.distribution_cancel = () => null;
    answers.engine_list = () => [managed(1)];
    sessionStorage.setItem('qel.lastChannel', '7');
    sessionStorage.setItem('qel.channel.distribution_install', '7');
    recent = [running(1, 'distribution_install', 'Install engine')];
    await render(<App />);
    await nav('Engine');
    await settle(3);
    expect(container.textContent).toContain('Downloading Engine archives');
    if (cancel) await act(async () => button('Cancel download').click());

    answers.engine_list = () => after;
    recent = [ended(1, 'distribution_install', 'Install engine', outcome)];
    await nextPoll();
    await settle(3);
    expect(container.textContent).not.toContain('Downloading Engine archives');
    const registered = container.querySelector('#installed-heading');
    const alerts = [...container.querySelectorAll('[role=alert]')].map((node) => node.textContent);
    if (ending === 'registered') {
      expect(registered?.textContent).toBe('Installation registered');
      expect(alerts).toEqual([]);
      await act(async () => button('View installed engines').click());
      await settle(3);
      expect(container.querySelector('h1').textContent).toBe('Engine');
      expect(card(3)).not.toBeNull();
    } else {
      expect(registered).toBeNull();
      expect(container.querySelector('.install-outcome').textContent).toBe(ending);
      expect(alerts).toEqual(cancel ? [] : [ending]);
    }
  });
});
