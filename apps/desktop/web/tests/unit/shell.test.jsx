// @vitest-environment jsdom
// The shell against a scripted bridge: where a page that is opened starts.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { App } from '../../src/App.jsx';
import { click, mountPerTest, render, scriptBridge } from './page.js';

mountPerTest({ settleTurns: 2 });

const idleStatus = { active: [], tray_ready: false, close_to_tray: false, notifications: false, notice: null };
const snapshot = { engines: [], projects: [], downloads: [], removals: [], cache: null, cache_error: null };

let scrolled;
beforeEach(() => {
  scrolled = vi.fn();
  vi.stubGlobal('scrollTo', scrolled);
  scriptBridge({
    startup_snapshot: () => ({ settings: { theme: 'dark' }, diagnostics: { version: '0.1.0', paths: {} } }),
    repository_preferences: () => null,
    engine_list: () => [],
    project_list: () => [],
    engine_processes: () => [],
    maintenance_snapshot: () => snapshot,
    lifecycle_status: () => idleStatus,
    activation_next: () => null,
  });
});
afterEach(() => {
  vi.unstubAllGlobals();
});

describe('opening a page', () => {
  test('starts it at its top; the first page and a click on the current one move nothing', async () => {
    await render(<App />);
    expect(scrolled).not.toHaveBeenCalled();
    await click('Projects');
    expect(scrolled.mock.calls).toEqual([[0, 0]]);
    await click('Projects');
    await click('Engine');
    expect(scrolled.mock.calls).toEqual([[0, 0], [0, 0]]);
  });
});
