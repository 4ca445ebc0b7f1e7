// @vitest-environment jsdom
// The shell against a scripted bridge: where a page that is opened starts.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { App } from '../../src/App.jsx';
import { Lifecycle } from '../../src/Lifecycle.jsx';
import { act } from 'react';
import { GIB } from '../../src/format.js';
import { button, click, container, deferred, enter, mountPerTest, render, scriptBridge, sent, settle } from './page.js';

mountPerTest({ settleTurns: 2 });

const idleStatus = { active: [], tray_ready: false, close_to_tray: false, notifications: false, notice: null };
const snapshot = { engines: [], projects: [], downloads: [], removals: [], cache: null, cache_error: null };

let scrolled;
let answers;
let calls;
beforeEach(() => {
  scrolled = vi.fn();
  vi.stubGlobal('scrollTo', scrolled);
  answers = {
    startup_snapshot: () => ({ settings: { theme: 'dark' }, diagnostics: { version: '0.1.0', paths: {} } }),
    repository_preferences: () => null,
    engine_list: () => [],
    project_list: () => [],
    engine_processes: () => [],
    maintenance_snapshot: () => snapshot,
    lifecycle_status: () => idleStatus,
    activation_next: () => null,
  };
  calls = scriptBridge(answers);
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

// The answers of a saved local repository with one release, whose install
// answers with `install`'s promise.
const installScenario = (install) => ({
  startup_snapshot: () => ({
    settings: { theme: 'dark' },
    diagnostics: { version: '0.1.0', platform: 'linux', architecture: 'x86_64', paths: {} },
  }),
  repository_preferences: () => ({
    source: { kind: 'local', path: '/srv/mirror' }, trusted_root: '/keys/root.json', channel: 'stable',
    root_identity: 'ab'.repeat(32),
  }),
  distribution_catalog: () => ({
    releases: [{ release_id: 'qel-5.4.0-linux', version: '5.4.0', configuration: 'shipping', platform: 'linux',
      architecture: 'x86_64' }],
  }),
  distribution_release: () => ({
    sha256: 'ab'.repeat(32), profiles: [],
    manifest: { release_id: 'qel-5.4.0-linux', default_components: [], components: [{ id: 'runtime', dependencies: [] }],
      requirements: { os_baseline: 'debian-12', system_dependencies: [] } },
  }),
  distribution_plan: () => ({ components: ['runtime'], download_bytes: 1024, installed_bytes: 2048 }),
  distribution_install: () => install.promise,
});

describe('after an install', () => {
  test('"View installed engines" builds the Engine page afresh and starts it at its top', async () => {
    const install = deferred();
    Object.assign(answers, installScenario(install));
    await render(<App />);
    await click('Engine');
    const directory = () => container.querySelector('input[placeholder="Path to QEL or its binary output"]');
    await enter(directory(), '/typed/before');
    await click('Load compatible stable releases');
    await click('Select');
    await click('Resolve installation plan');
    await click('Install selected components');
    await act(async () => install.resolve(null));
    await settle(3);
    scrolled.mockClear();
    const read = sent(calls, 'engine_list').length;

    await click('View installed engines');
    expect(scrolled.mock.calls).toEqual([[0, 0]]);
    expect(directory().value).toBe('');
    expect(sent(calls, 'engine_list').length).toBeGreaterThan(read);
  });
});


describe('the Engine page shown again while an install runs', () => {
  test('opens on the progress card, brought into view once after the page starts at its top; without one at its top', async () => {
    const install = deferred();
    Object.assign(answers, installScenario(install));
    // The window's scrolls in order: 'top' for the page's start at its top, else
    // the element brought into view.
    const scrolls = [];
    scrolled.mockImplementation(() => scrolls.push('top'));
    Element.prototype.scrollIntoView = function bring() {
      scrolls.push(this);
    };
    const sinceTop = () => scrolls.slice(scrolls.lastIndexOf('top') + 1);
    try {
      await render(<App />);
      await click('Engine');
      await click('Downloads');
      await click('Engine');
      await settle(2);
      expect(scrolls.at(-1)).toBe('top');

      await click('Load compatible stable releases');
      await click('Select');
      await click('Resolve installation plan');
      await click('Install selected components');
      await click('Downloads');
      await click('Engine');
      await settle(2);
      const card = container.querySelector('#install-progress-heading').closest('section');
      expect(sinceTop()).toEqual([card]);
      // Its progress coming moves the window no more.
      const channel = sent(calls, 'distribution_install')[0].progress.__qelChannel;
      for (const received of [1, 2, 3])
        await act(async () => globalThis.__qelChannel(channel, received, { phase: 'download', target: 'runtime.zip',
          received: received * GIB, total: 4 * GIB }));
      await settle(2);
      expect(sinceTop()).toEqual([card]);
      await act(async () => install.resolve(null));
      await settle(3);
    } finally {
      delete Element.prototype.scrollIntoView;
    }
  });
});

// The page's tab stops in order, as the browser takes them: no positive tabindex is
// used anywhere, so that is the document's order of what takes the focus.
const tabStops = () =>
  [...document.querySelectorAll('a[href], button, input, select, textarea, summary, [tabindex]')].filter(
    (node) => !node.disabled && node.getAttribute('tabindex') !== '-1' && !node.closest('[hidden], [inert]'),
  );

describe('the keyboard on the Engine page', () => {
  test('reaches the signed releases past a long list of cards: the skip link after the sidebar, then Load', async () => {
    const managed = (id) => ({
      id, binary_dir: `/engines/${id}/bin`, is_default: id === 1, managed: true, diagnostic: null,
      build: { configuration: 'shipping', source_version: '5.4.0', tools: ['editor', 'player', 'inspector'] },
    });
    Object.assign(answers, installScenario(deferred()), { engine_list: () => [1, 2, 3, 4].map(managed) });
    await render(<App />);
    await click('Engine');
    const stops = tabStops();
    const from = stops.indexOf(button('Engine', container.querySelector('nav')));
    const load = button('Load compatible stable releases');
    // Without a way past them, the four cards' buttons stand between.
    expect(stops.indexOf(load) - from).toBeGreaterThan(25);
    const skip = [...container.querySelectorAll('a')].find((a) => a.textContent === 'Skip to Signed Engine releases');
    expect(stops.indexOf(skip)).toBeGreaterThan(from);
    expect(stops.indexOf(skip) - from).toBeLessThanOrEqual(PAGES_AFTER_ENGINE + 1);
    await act(async () => skip.click());
    const panel = document.activeElement;
    expect(panel.tagName).toBe('SECTION');
    expect(panel.getAttribute('aria-labelledby')).toBe('signed-releases-heading');
    // The next Tab from the panel is its first control.
    const inside = tabStops().filter((node) => panel.contains(node));
    expect(inside[0]).toBe(load);
  });
});

// Engine's neighbours below it in the sidebar: Plugins, Samples, Downloads, Settings.
const PAGES_AFTER_ENGINE = 4;
