// @vitest-environment jsdom
// Every list the page reads goes through one loader that applies only the newest
// reply: a read that answers late, after a newer one, changes nothing.
import { act, useState } from 'react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { App } from '../../src/App.jsx';
import { READING } from '../../src/Reading.jsx';
import { READING_AFTER, useListReader, useReads } from '../../src/useLoad.js';
import { container, deferred, localEngine, mountPerTest, render, scriptBridge, settle, shellAnswers } from './page.js';

mountPerTest({ settleTurns: 2 });

describe('the list loader', () => {
  let reader;
  function Shown() {
    const [list, setList] = useState('none');
    reader = useListReader();
    const read = (fetch) => reader(fetch, setList);
    Shown.read = read;
    return <p>{list}</p>;
  }

  test('an older reply after a newer one is dropped, and whoever awaits it gets the newest', async () => {
    await render(<Shown />);
    const old = deferred();
    const late = Shown.read(() => old.promise);
    const fresh = Shown.read(() => Promise.resolve('#2 · Default'));
    await act(async () => fresh);
    expect(container.textContent).toBe('#2 · Default');
    await act(async () => old.resolve('#1 · Default'));
    expect(container.textContent).toBe('#2 · Default');
    await expect(late).resolves.toBe('#2 · Default');
  });

  test('an older failure after a newer reply is no failure; the newest failure is', async () => {
    await render(<Shown />);
    const old = deferred();
    const late = Shown.read(() => old.promise);
    await act(async () => Shown.read(() => Promise.resolve('fresh')));
    await act(async () => old.reject('stale'));
    await expect(late).resolves.toBe('fresh');
    await expect(Shown.read(() => Promise.reject('now'))).rejects.toBe('now');
    expect(container.textContent).toBe('fresh');
  });
});

describe('the lists read again when an activity ends', () => {
  const engine = localEngine;
  // The session's activities as the lifecycle status reports them.
  const activity = (command, label, state) => ({ id: 1, command, label, state, result: null, error: null });
  const status = () => ({
    active: recent.filter((a) => a.state === 'running').map((a) => ({ label: a.label, count: 1 })),
    tray_ready: false, close_to_tray: false, notifications: false, notice: null, recent,
  });
  const project = (id, name) => ({ id, name, manifest_path: `/work/${name}/${name}.qelProject`, favorite: false,
    installation_id: null, last_opened: null, diagnostic: null, manifest: null });
  let answers;
  let recent;
  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal('scrollTo', () => {});
    sessionStorage.clear();
    recent = [];
    answers = shellAnswers(status);
    scriptBridge(answers);
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    sessionStorage.clear();
  });
  const open = async (page) => {
    await render(<App />);
    await act(async () => [...container.querySelectorAll('nav button')].find((b) => b.textContent === page).click());
    await settle(3);
  };
  const nextPoll = async () => {
    await act(async () => vi.advanceTimersByTime(1000));
    await settle(4);
  };

  test('a late engine list does not bring back the old default', async () => {
    recent = [activity('engine_default', 'Change default engine', 'running')];
    const late = deferred();
    answers.engine_list = () => late.promise;
    await open('Engine');
    // The change ends: the page reads the list again, and that read answers first.
    answers.engine_list = () => [engine(1, false), engine(2, true)];
    recent = [activity('engine_default', 'Change default engine', 'ended')];
    await nextPoll();
    const heading = (id) => container.querySelector(`[aria-label="Engine #${id}"] h3`).textContent;
    expect(heading(2)).toBe('shipping #2 · Default');
    await act(async () => late.resolve([engine(1, true), engine(2, false)]));
    await settle(4);
    expect(heading(2)).toBe('shipping #2 · Default');
    expect(heading(1)).toBe('shipping #1');
  });

  test('a late project list does not bring back a forgotten project', async () => {
    recent = [activity('project_forget', 'Forget project', 'running')];
    const late = deferred();
    answers.project_list = () => late.promise;
    await open('Projects');
    answers.project_list = () => [project(2, 'Kept')];
    recent = [activity('project_forget', 'Forget project', 'ended')];
    await nextPoll();
    expect(container.textContent).toContain('Kept');
    await act(async () => late.resolve([project(1, 'Forgotten'), project(2, 'Kept')]));
    await settle(4);
    expect(container.textContent).toContain('Kept');
    expect(container.textContent).not.toContain('Forgotten');
  });
});

describe('a page that has not read yet says nothing is there', () => {
  const snapshot = { engines: [], projects: [], downloads: [], removals: [], cache: null, cache_error: null };
  const project = { id: 4, name: 'Kept', manifest_path: '/work/Kept/Kept.qelProject', favorite: false,
    installation_id: null, last_opened: null, diagnostic: null, manifest: null };
  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal('scrollTo', () => {});
    sessionStorage.clear();
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    sessionStorage.clear();
  });

  // [page, the reads held back with what they answer at last, what none of them may say meanwhile]
  test.each([
    ['Engine', { engine_list: [localEngine(1, true)], engine_processes: [], maintenance_snapshot: snapshot,
      repository_preferences: null },
      ['No installations registered.', 'No processes launched.', 'Maintenance state unavailable.',
        'Configure a trusted repository']],
    ['Plugins', { engine_list: [localEngine(1, true)], repository_preferences: null,
      maintain_packages: { objects: [], reclaimable_bytes: 0, removed: 0 } },
      ['Configure an authenticated repository', 'No installed plugin packages.']],
    ['Home', { engine_list: [localEngine(1, true)], project_list: [project] },
      ['Install an Engine release from a trusted repository', 'Import a project or create one']],
    ['Projects', { project_list: [project] }, ['No matching registered projects.']],
    ['Settings', { maintenance_snapshot: snapshot, update_status: { enabled: false, current_version: '0.1.0', reason: null },
      startup_snapshot: { settings: { theme: 'dark' }, diagnostics: { version: '0.1.0', paths: { data: '/d' } } } },
      ['Maintenance state unavailable.', 'Installed version: Unknown', 'Diagnostics unavailable.']],
    ['Samples', { maintain_packages: { objects: [], reclaimable_bytes: 0, removed: 0 } },
      ['No installed references in this library.']],
  ])('%s says it is reading, never that there is nothing', async (page, held, falsehoods) => {
    const answers = shellAnswers();
    const waiting = Object.fromEntries(Object.keys(held).map((cmd) => [cmd, deferred()]));
    for (const [cmd, answer] of Object.entries(waiting)) answers[cmd] = () => answer.promise;
    scriptBridge(answers);
    await render(<App />);
    await act(async () => [...container.querySelectorAll('nav button')].find((b) => b.textContent === page).click());
    await settle(3);
    const says = (texts) => texts.filter((line) => container.textContent.includes(line));
    expect(says(falsehoods)).toEqual([]);
    // A quick answer shows at once with nothing before it; a slow one is said to be read.
    expect(container.textContent).not.toContain(READING);
    await act(async () => vi.advanceTimersByTime(READING_AFTER + 10));
    expect(container.textContent).toContain(READING);
    expect(says(falsehoods)).toEqual([]);
    await act(async () => {
      for (const [cmd, answer] of Object.entries(waiting)) answer.resolve(held[cmd]);
    });
    await settle(4);
    expect(container.textContent).not.toContain(READING);
    if (page === 'Settings') expect(container.textContent).toContain('Installed version: 0.1.0');
    if (page === 'Engine') expect(container.textContent).toContain('No processes launched.');
  });
});

describe('the loader and its subject', () => {
  let reads;
  function Chosen({ subject }) {
    const [shown, setShown] = useState('nothing');
    reads = useReads(subject);
    Chosen.read = (fetch) => reads.read(fetch, setShown);
    return <p>{shown}</p>;
  }

  test('a reply for a subject chosen before is dropped, though no read for the new one has begun', async () => {
    await render(<Chosen subject={3} />);
    const forThree = deferred();
    const awaited = Chosen.read(() => forThree.promise);
    await render(<Chosen subject={4} />);
    await act(async () => forThree.resolve('release of #3'));
    expect(container.textContent).toBe('nothing');
    await expect(awaited).resolves.toBeNull();
    expect(reads.answered).toBe(false);
    await act(async () => Chosen.read(() => Promise.resolve('release of #4')));
    expect(container.textContent).toBe('release of #4');
    expect(reads.answered).toBe(true);
    // Answered is said of the subject it was answered for.
    await render(<Chosen subject={5} />);
    expect(reads.answered).toBe(false);
  });

  test('a failure for a subject chosen before is no failure', async () => {
    await render(<Chosen subject="a" />);
    const old = deferred();
    const awaited = Chosen.read(() => old.promise);
    await render(<Chosen subject="b" />);
    await act(async () => old.reject('stale'));
    await expect(awaited).resolves.toBeNull();
  });
});
