import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { COMMANDS } from '../../src/commands.js';
import { alerts, heading, nav, pageSession, settle, snapshot, theme } from './harness.mjs';

const open = pageSession();

// #root with the first frame drawn into it at build time.
const WITH_FIRST_FRAME = /<div id="root">.*<\/div>(?=\s*<\/body>)/s;

const PAGES = ['Home', 'Projects', 'Engine', 'Plugins', 'Samples', 'Downloads', 'Settings'];

const installation = (id, version, isDefault = false) => ({
  id,
  binary_dir: `/engines/${id}/Output/Bin`,
  sdk_root: null,
  is_default: isDefault,
  managed: false,
  build: { binary_dir: `/engines/${id}/Output/Bin`, sdk_root: null, source_version: version, configuration: null, tools: ['editor'] },
  diagnostic: null,
});

const project = (n, extra = {}) => ({
  id: `00000000-0000-4000-8000-00000000000${n}`,
  manifest_path: `/p/${n}/qelProject`,
  name: `Project ${n}`,
  engine_version: '5.2.0',
  installation_id: null,
  favorite: false,
  last_launched: null,
  manifest: { id: `00000000-0000-4000-8000-00000000000${n}`, name: `Project ${n}`, description: '', engine_version: '5.2.0' },
  diagnostic: null,
  ...extra,
});

describe('start-up', () => {
  test('before the snapshot answers the theme is "system" and the header shows "Launcher"; then settings and diagnostics apply', async () => {
    const { page, bridge, untilWaiting, errors } = await open({ hold: ['startup_snapshot'] });
    await untilWaiting('startup_snapshot');
    assert.equal(await heading(page).textContent(), 'Home');
    assert.equal(await theme(page), 'system');
    assert.equal(await page.locator('.version').textContent(), 'Launcher');
    assert.deepEqual(
      await page.getByRole('navigation', { name: 'Workspace' }).getByRole('button').allTextContents(),
      PAGES,
    );
    assert.equal(await nav(page, 'Home').getAttribute('aria-current'), 'page');
    assert.equal(await page.locator('.brand').textContent(), 'QEL LAUNCHER');
    await page.getByText('QEL Technologies', { exact: true }).waitFor();
    await page.getByText('QEL TECHNOLOGIES', { exact: true }).waitFor();

    await bridge('release', 'startup_snapshot', { ok: snapshot('light') });
    await page.getByText('v0.1.0', { exact: true }).waitFor();
    assert.equal(await theme(page), 'light');
    await page.getByText('Import a project or create one to get started.').waitFor();
    await page.getByText('Install an Engine release from a trusted repository or register a local build.').waitFor();
    const order = await bridge('order');
    assert.ok(order.includes('engine_list') && order.includes('project_list'), 'Home loads both lists');
    assert.deepEqual(await alerts(page), []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a failed snapshot becomes the shell error as one line; the header and theme stay as before', async () => {
    const { page } = await open({
      replies: { startup_snapshot: { error: { code: 'storage', message: 'database operation failed: no settings row' } } },
    });
    await page.getByRole('alert').waitFor();
    assert.deepEqual(await alerts(page), [
      '[storage] database operation failed: no settings row Check the Launcher database and local storage.',
    ]);
    assert.equal(await page.locator('.version').textContent(), 'Launcher');
    assert.equal(await theme(page), 'system');
    await page.close();
  });

  test('no page calls a command that the command client lacks, so none is refused as not found', async () => {
    const { page, bridge, errors } = await open();
    await page.getByText('v0.1.0', { exact: true }).waitFor();
    for (const name of [...PAGES.slice(1), 'Home']) {
      await nav(page, name).click();
      await page.getByRole('heading', { level: 1, name }).waitFor();
      await settle(page, 150);
    }
    await settle(page, 1100);
    const called = new Set(await bridge('order'));
    assert.deepEqual([...called].filter((cmd) => !Object.hasOwn(COMMANDS, cmd)), []);
    for (const cmd of ['startup_snapshot', 'engine_list', 'project_list', 'lifecycle_status', 'activation_next']) {
      assert.ok(called.has(cmd), cmd);
    }
    assert.deepEqual(await alerts(page), []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a page without the root element stops with "Missing application root" and calls nothing', async () => {
    const { page, bridge, errors } = await open({ rewriteHtml: (html) => html.replace(WITH_FIRST_FRAME, '') });
    await page.waitForFunction(() => document.readyState === 'complete');
    await settle(page);
    assert.deepEqual(errors.map((error) => error.message), ['Missing application root']);
    assert.deepEqual(await bridge('order'), []);
    await page.close();
  });
});

describe('first frame', () => {
  test('the page arrives with the shell drawn in #root, and the script takes that markup over: its controls work', async () => {
    let served = '';
    const { page, errors } = await open({
      hold: ['startup_snapshot'],
      rewriteHtml: (html) => {
        served = html;
        return html;
      },
    });
    const frame = served.match(WITH_FIRST_FRAME)?.[0] ?? '';
    for (const text of ['WORKSPACE', '<h1>Home</h1>', 'Launcher', 'Recent projects', 'Engine installations']) {
      assert.ok(frame.includes(text), `first frame lacks ${text}`);
    }
    // Nothing has been read yet: the panels do not say that there is nothing.
    assert.ok(!frame.includes('Import a project or create one to get started.'), frame);
    // The style sheet is asked for before the script.
    assert.ok(served.indexOf('rel="stylesheet"') < served.indexOf('<script type="module"'), served);
    await nav(page, 'Engine').click();
    await page.getByRole('heading', { level: 1, name: 'Engine' }).waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a first frame that does not match the script\'s own is reported and drawn afresh', async () => {
    const { page, errors } = await open({
      rewriteHtml: (html) => html.replace('<h1>Home</h1>', '<h1>Elsewhere</h1>'),
    });
    await page.getByRole('heading', { level: 1, name: 'Home' }).waitFor();
    await page.getByText('v0.1.0', { exact: true }).waitFor();
    assert.equal(await page.getByText('Elsewhere').count(), 0);
    assert.ok(errors.length > 0, 'the mismatch was not reported');
    await page.close();
  });
});

describe('theme', () => {
  const DARK = 'rgb(18, 20, 24)';
  const LIGHT = 'rgb(241, 243, 246)';
  for (const [stored, desktop, background] of [
    ['dark', 'light', DARK],
    ['light', 'dark', LIGHT],
    ['system', 'light', LIGHT],
    ['system', 'dark', DARK],
  ]) {
    test(`the stored theme "${stored}" on a ${desktop} desktop gives the ${background === DARK ? 'dark' : 'light'} scheme`, async () => {
      const { page } = await open({ replies: { startup_snapshot: { ok: snapshot(stored) } }, colorScheme: desktop });
      await page.getByText('v0.1.0', { exact: true }).waitFor();
      assert.equal(await theme(page), stored);
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), background);
      await page.close();
    });
  }
});

describe('Home and page loading', () => {
  test('Home shows the first five projects and every installation, and its buttons switch pages', async () => {
    const launched = Date.UTC(2026, 10, 3, 12) / 1000;
    const projects = [
      project(1, { last_launched: launched }),
      project(2, { manifest: null, diagnostic: 'Project manifest exceeds 1 MiB', name: 'Registry name' }),
      project(3, { manifest: { ...project(3).manifest, name: 'Renamed in manifest' } }),
      project(4),
      project(5),
      project(6),
    ];
    const { page } = await open({
      replies: {
        project_list: { ok: projects },
        engine_list: { ok: [installation(2, '5.2.0', true), installation(9, null), { ...installation(11, null), build: null, diagnostic: 'gone' }] },
      },
    });
    const recent = page.getByRole('region', { name: 'Recent projects' });
    await recent.getByText('Project 5').waitFor();
    const rows = await recent.locator('li').allTextContents();
    const date = await page.evaluate((seconds) => new Date(seconds * 1000).toLocaleDateString(), launched);
    assert.deepEqual(rows, [
      `Project 1 Last opened ${date}Project readiness`,
      'Registry nameProject readiness',
      'Renamed in manifestProject readiness',
      'Project 4Project readiness',
      'Project 5Project readiness',
    ]);
    assert.deepEqual(await page.getByRole('region', { name: 'Engine installations' }).locator('li').allTextContents(), [
      'QEL 5.2.0 · Default',
      'Engine #9',
      'Engine #11',
    ]);

    await recent.getByRole('button', { name: 'Project readiness' }).nth(2).click();
    await page.getByRole('heading', { level: 1, name: 'Projects' }).waitFor();
    await nav(page, 'Home').click();
    await page.getByRole('button', { name: 'Manage Engine' }).click();
    await page.getByRole('heading', { level: 1, name: 'Engine' }).waitFor();
    await nav(page, 'Home').click();
    await page.getByRole('button', { name: 'Manage projects' }).click();
    await page.getByRole('heading', { level: 1, name: 'Projects' }).waitFor();
    assert.equal(await nav(page, 'Projects').getAttribute('aria-current'), 'page');
    assert.equal(await nav(page, 'Home').getAttribute('aria-current'), null);
    await page.close();
  });

  test('each page asks for the engine list on Home, Projects, Engine, Plugins and Samples and for projects on Home and Projects', async () => {
    const { page, bridge } = await open();
    await page.waitForFunction(() => window.__bridge.count('project_list') === 1);
    for (const [name, engines, projects] of [
      ['Projects', 1, 1],
      ['Engine', 1, 0],
      ['Plugins', 1, 0],
      ['Samples', 1, 0],
      ['Downloads', 0, 0],
      ['Settings', 0, 0],
      ['Home', 1, 1],
    ]) {
      const before = [await bridge('count', 'engine_list'), await bridge('count', 'project_list')];
      await nav(page, name).click();
      await page.getByRole('heading', { level: 1, name }).waitFor();
      await page.waitForFunction(
        ([e, p]) => window.__bridge.count('engine_list') >= e && window.__bridge.count('project_list') >= p,
        [before[0] + engines, before[1] + projects],
      );
      await settle(page, 150);
      assert.deepEqual(
        [(await bridge('count', 'engine_list')) - before[0], (await bridge('count', 'project_list')) - before[1]],
        [engines, projects],
        name,
      );
    }
    await page.close();
  });

  test('replies and failures that arrive after the page changed again are dropped', async () => {
    const { page, bridge, untilWaiting } = await open({ hold: ['engine_list', 'project_list'] });
    await untilWaiting('engine_list');
    await untilWaiting('project_list');
    await nav(page, 'Projects').click();
    await untilWaiting('engine_list', 2);
    await untilWaiting('project_list', 2);
    await nav(page, 'Home').click();
    await untilWaiting('engine_list', 3);
    await untilWaiting('project_list', 3);

    // The first Home's and the Projects page's answers come now, after the page
    // left and came back.
    await bridge('release', 'engine_list', { error: { code: 'io', message: 'late failure' } });
    await bridge('release', 'project_list', { ok: [project(7)] });
    await bridge('release', 'engine_list', { ok: [] });
    await bridge('release', 'project_list', { error: { code: 'io', message: 'late failure' } });
    await settle(page);
    assert.deepEqual(await alerts(page), []);
    assert.equal(await page.getByText('Project 7').count(), 0);
    // The Home shown now has not been answered: it is reading, not empty.
    await page.getByText('Reading…').first().waitFor();
    assert.equal(await page.getByText('Import a project or create one to get started.').count(), 0);

    await bridge('release', 'engine_list', { ok: [installation(3, '5.3.0', true)] });
    await bridge('release', 'project_list', { ok: [project(8)] });
    await page.getByText('QEL 5.3.0 · Default').waitFor();
    await page.getByText('Project 8').waitFor();
    assert.equal(await page.getByText('Project 7').count(), 0);

    // A failure that is not late is shown.
    await bridge('unhold', 'engine_list');
    await bridge('set', 'engine_list', { error: { code: 'storage', message: 'database operation failed: locked' } });
    await nav(page, 'Plugins').click();
    await page.getByRole('alert').waitFor();
    assert.deepEqual(await alerts(page), [
      '[storage] database operation failed: locked Check the Launcher database and local storage.',
    ]);
    await page.close();
  });
});
