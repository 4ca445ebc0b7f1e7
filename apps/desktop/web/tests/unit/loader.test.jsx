// @vitest-environment jsdom
// Every list the page reads goes through one loader that applies only the newest
// reply: a read that answers late, after a newer one, changes nothing.
import { act, useState } from 'react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { App } from '../../src/App.jsx';
import { useListReader } from '../../src/useLoad.js';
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
