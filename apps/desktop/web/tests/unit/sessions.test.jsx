// @vitest-environment jsdom
// An action outlives the page that started it: the shell built afresh (a reload)
// or a page left and opened again learns what still runs, keeps its buttons busy,
// shows the progress and cancel of an install, and reads again what changed when
// it ends. The reload is a second shell in the same session storage.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { App } from '../../src/App.jsx';
import { inheritActivities } from '../../src/sessions.js';
import {
  button, container, deferred, localEngine, mountPerTest, remount, render, scriptBridge, sent, settle, shellAnswers,
} from './page.js';

mountPerTest({ settleTurns: 2 });

const snapshot = { engines: [], projects: [], downloads: [], removals: [], cache: null, cache_error: null };
const engine = localEngine;
const SAVED = {
  source: { kind: 'local', path: '/srv/mirror' }, trusted_root: '/keys/root.json', channel: 'stable',
  root_identity: 'ab'.repeat(32),
};

let answers;
let calls;
let active;
beforeEach(() => {
  vi.stubGlobal('scrollTo', () => {});
  sessionStorage.clear();
  active = [];
  answers = { ...shellAnswers(() => active), maintenance_snapshot: () => snapshot };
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
// Lets the lifecycle poll run once more.
const nextPoll = async () => {
  await act(async () => vi.advanceTimersByTime(1000));
  await settle(3);
};

describe('inherited activities', () => {
  test.each([
    ['the first read takes every running label', null, [{ label: 'Install engine', count: 2 }], { 'Install engine': 2 }],
    ['a later read adds none', {}, [{ label: 'Install engine', count: 1 }], {}],
    ['a label ends for good', { 'Install engine': 1 }, [], {}],
    ['never more than before', { 'Install engine': 1 }, [{ label: 'Install engine', count: 3 }], { 'Install engine': 1 }],
    ['fewer as some end', { 'Verify engine files': 2 }, [{ label: 'Verify engine files', count: 1 }],
      { 'Verify engine files': 1 }],
  ])('%s', (_name, before, running, after) => {
    expect(inheritActivities(before, running)).toEqual(after);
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
    expect(cardButton(2, 'Set default').disabled).toBe(true);
    expect(cardButton(1, 'Unregister').disabled).toBe(true);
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

describe('a reload during an action', () => {
  test('an install goes on with its progress and cancel, holds the install flow, and its engine shows when it ends', async () => {
    vi.useFakeTimers();
    answers.repository_preferences = () => SAVED;
    answers.distribution_cancel = () => null;
    // The page load before the reload had started the install on channel 7.
    sessionStorage.setItem('qel.lastChannel', '7');
    sessionStorage.setItem('qel.channel.distribution_install', '7');
    active = [{ label: 'Install engine', count: 1 }];
    await render(<App />);
    await nav('Engine');
    await settle(3);
    expect(container.textContent).toContain('Downloading Engine archives');
    expect(container.querySelector('progress[aria-label="Installation progress"]')).not.toBeNull();
    expect(button('Load compatible stable releases').disabled).toBe(true);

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
    active = [];
    await nextPoll();
    expect(container.textContent).not.toContain('Downloading Engine archives');
    expect(sent(calls, 'engine_list').length).toBeGreaterThan(read);
    expect(card(3)).not.toBeNull();
    expect(button('Load compatible stable releases').disabled).toBe(false);
    expect(sessionStorage.getItem('qel.channel.distribution_install')).toBeNull();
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
    active = [{ label: 'Run download job', count: 1 }];
    await render(<App />);
    await nav('Downloads');
    await settle(3);
    expect(button('Run next job').disabled).toBe(true);
    expect(button('Cancel').disabled).toBe(false);
    await act(async () => globalThis.__qelChannel(3, 9, { target: 'archives/runtime.zip', received: 1.35 * GIB,
      total: 2 * GIB }));
    expect(container.textContent).toContain('archives/runtime.zip: 1.35 GiB / 2.00 GiB');
    const row = () => container.querySelector('[aria-label="Download job job-1"]').textContent;
    expect(row()).toContain('0 / 2 verified archives · 1.35 GiB / 4.00 GiB');

    downloads = [job('completed', 2)];
    active = [];
    await nextPoll();
    expect(row()).toContain('qel-5.4.0-linux · completed');
    expect(row()).toContain('2 / 2 verified archives · 4.00 GiB / 4.00 GiB');
    expect(container.textContent).not.toContain('archives/runtime.zip');
    expect(button('Run next job').disabled).toBe(false);
  });

  test('an engine action keeps the cards busy until it ends, then they are read again', async () => {
    vi.useFakeTimers();
    active = [{ label: 'Change default engine', count: 1 }];
    await render(<App />);
    await nav('Engine');
    await settle(3);
    expect(cardButton(2, 'Set default').disabled).toBe(true);
    expect(cardButton(1, 'Unregister').disabled).toBe(true);

    answers.engine_list = () => [engine(1, false), engine(2, true)];
    active = [];
    await nextPoll();
    expect(card(2).querySelector('h3').textContent).toBe('shipping #2 · Default');
    expect(cardButton(1, 'Set default').disabled).toBe(false);
  });

  test('a project import keeps the Projects page busy until it ends, then the new project is listed', async () => {
    vi.useFakeTimers();
    answers.maintain_packages = () => ({ objects: [], removed: [], reclaimable_bytes: 0 });
    active = [{ label: 'Import project', count: 1 }];
    await render(<App />);
    await nav('Projects');
    await settle(3);
    expect(button('Refresh').disabled).toBe(true);
    answers.project_list = () => [{
      id: 'p1', manifest_path: '/work/Game/qelProject', name: 'Game', engine_version: '5.4.0', installation_id: null,
      favorite: false, last_launched: null, diagnostic: null,
      manifest: { id: 'p1', name: 'Game', engine_version: '5.4.0', description: 'A game' },
    }];
    active = [];
    await nextPoll();
    expect(container.querySelector('article[aria-label="Game"]')).not.toBeNull();
    expect(button('Refresh').disabled).toBe(false);
  });

  test('"Verify and save" still on its way: the shell and Settings take the saved repository once it lands', async () => {
    vi.useFakeTimers();
    const save = deferred();
    answers.set_repository_preferences = () => save.promise;
    await render(<App />);
    await nav('Settings');
    const field = (label) =>
      [...container.querySelectorAll('label')].find((node) => node.textContent.startsWith(label)).querySelector('input');
    const type = async (input, value) =>
      act(async () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
        input.dispatchEvent(new Event('input', { bubbles: true }));
        input.dispatchEvent(new Event('change', { bubbles: true }));
      });
    await type(field('Repository'), '/srv/mirror');
    await type(field('Provisioned trust root'), '/keys/root.json');
    await act(async () => field('I independently obtained').click());
    await act(async () => button('Verify and save').click());
    await settle();
    expect(sent(calls, 'set_repository_preferences')).toHaveLength(1);

    // The reload: the saved preference is still the old one when the new shell reads it.
    remount();
    await render(<App />);
    await nav('Settings');
    expect(field('Repository').value).toBe('');
    answers.repository_preferences = () => SAVED;
    await nextPoll();
    expect(field('Repository').value).toBe('/srv/mirror');
    expect(container.textContent).toContain('Saved trust anchor');
    expect(container.querySelector('[aria-labelledby="repository-heading"] [role=status]').textContent).toBe(
      'Repository verified and saved.',
    );
    await nav('Engine');
    expect(button('Load compatible stable releases')).toBeDefined();
    const follows = sent(calls, 'repository_preferences').length;
    await nextPoll();
    await nextPoll();
    expect(sent(calls, 'repository_preferences').length).toBe(follows);
  });

  test('"Verify and save" that changes nothing: Settings stays busy until the bound after the save began, then says so',
    async () => {
      vi.useFakeTimers();
      answers.repository_preferences = () => SAVED;
      // Never answered: the save fails, or hangs on its repository, after the reload.
      answers.set_repository_preferences = () => new Promise(() => {});
      await render(<App />);
      await nav('Settings');
      const field = (label) =>
        [...container.querySelectorAll('label')]
          .find((node) => node.textContent.startsWith(label))
          .querySelector('input');
      const panel = () => container.querySelector('[aria-labelledby="repository-heading"]');
      await act(async () => field('I independently obtained').click());
      await act(async () => button('Verify and save').click());
      await settle();
      // The bound runs from the save's start, not from the reload.
      await act(async () => vi.advanceTimersByTime(20_000));

      remount();
      await render(<App />);
      await nav('Settings');
      expect(panel().querySelector('[role=status]').textContent).toBe('Working…');
      expect(button('Verify and save').disabled).toBe(true);
      expect(field('Repository').disabled).toBe(true);
      await nav('Home');
      for (let second = 0; second < 38; second += 1) await nextPoll();
      await nav('Settings');
      expect(button('Verify and save').disabled).toBe(true);

      await nav('Home');
      await nextPoll();
      await nextPoll();
      const follows = sent(calls, 'repository_preferences').length;
      await nextPoll();
      await nextPoll();
      expect(sent(calls, 'repository_preferences').length).toBe(follows);
      expect(sessionStorage.getItem('qel.repositorySave')).toBeNull();
      // Said where the save was made, once Settings is opened again.
      await nav('Settings');
      expect(panel().querySelector('[role=status]').textContent).toBe(
        'The save started before this page was reloaded did not change the saved repository within a minute. ' +
          'The repository shown here is the one in use.',
      );
      expect(field('Repository').disabled).toBe(false);
      expect(field('Repository').value).toBe('/srv/mirror');
    });

  const managed = (id) => ({ ...engine(id, false), managed: true });
  const UNREGISTERED = 'The installation started before this page was reloaded ended without registering an engine.';
  test.each([
    ['registers an engine: its card', { after: [managed(1), managed(3)] }, 'registered'],
    ['registered before the page took it up: the starting page load noted the ids before it',
      { noted: '1', before: [managed(1), managed(3)], after: [managed(1), managed(3)] }, 'registered'],
    ['leaves no new managed engine: the failure line', { after: [managed(1), engine(3, false)] }, UNREGISTERED],
    ['is cancelled from this page: the cancel line', { cancel: true, after: [managed(1)] }, 'Download cancelled'],
  ])('an install taken up after a reload that %s', async (_name, { noted = null, before = [managed(1)], after, cancel },
    ending) => {
    vi.useFakeTimers();
    answers.repository_preferences = () => SAVED;
    answers.distribution_cancel = () => null;
    answers.engine_list = () => before;
    sessionStorage.setItem('qel.lastChannel', '7');
    sessionStorage.setItem('qel.channel.distribution_install', '7');
    if (noted !== null) sessionStorage.setItem('qel.installFrom', noted);
    active = [{ label: 'Install engine', count: 1 }];
    await render(<App />);
    await nav('Engine');
    await settle(3);
    expect(container.textContent).toContain('Downloading Engine archives');
    if (cancel) await act(async () => button('Cancel download').click());

    answers.engine_list = () => after;
    active = [];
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
      const line = container.querySelector('.install-outcome').textContent;
      expect(line).toBe(ending);
      expect(alerts).toEqual(ending === UNREGISTERED ? [ending] : []);
    }
    expect(sessionStorage.getItem('qel.installFrom')).toBeNull();
  });
});
