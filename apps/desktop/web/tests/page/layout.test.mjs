import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { downloadJob, PREVIEW, RELEASE } from '../fixtures.js';
import { idleStatus, nav, pageSession } from './harness.mjs';

const open = pageSession();

const GIB = 1024 ** 3;
const emptySnapshot = { engines: [], projects: [], downloads: [], removals: [], cache: null, cache_error: null };
const job = downloadJob();
// As the program names its jobs.
const uuidJob = downloadJob({ id: '0d6f3a52-9b1e-4c7d-8a2f-5e4b3c2d1a09' });
const withJob = { maintenance_snapshot: { ok: { ...emptySnapshot, downloads: [job] } } };
const withCache = {
  maintenance_snapshot: {
    ok: {
      ...emptySnapshot,
      cache: { archive_bytes: 0, archive_count: 0, partial_bytes: 0, partial_count: 0, maximum_bytes: null },
    },
  },
  cache_policy: { ok: null },
};
const engine = {
  id: 1,
  binary_dir: '/engines/1/bin',
  is_default: true,
  managed: false,
  diagnostic: null,
  build: { configuration: 'shipping', source_version: '5.4.0', tools: ['editor'] },
};
const project = {
  id: 'p1',
  manifest_path: '/work/Game/qelProject',
  name: 'Game',
  engine_version: '5.4.0',
  installation_id: null,
  favorite: false,
  last_launched: null,
  diagnostic: null,
  manifest: { id: 'p1', name: 'Game', engine_version: '5.4.0', description: '' },
};
const saved = { ok: { source: { kind: 'local', path: '/srv/mirror' }, trusted_root: '/keys/root.json', channel: 'stable' } };
// The saved repository's one release and the plan it resolves to.
const planned = {
  repository_preferences: saved,
  engine_processes: { ok: [] },
  distribution_catalog: { ok: { releases: [RELEASE] } },
  distribution_plan: { ok: { components: ['runtime'], download_bytes: 1024, installed_bytes: 2048 } },
};
// A managed engine of the maintenance panel, labelled in its choice by its binary folder.
const managedEngine = { ...engine, managed: true };
const withManaged = {
  engine_list: { ok: [managedEngine] },
  engine_processes: { ok: [] },
  maintenance_snapshot: { ok: { ...emptySnapshot, engines: [managedEngine] } },
};
// Its "Installation" choice, the first of the engines section's.
const installationChoice = (page) => page.locator('section[aria-labelledby="managed-engines-heading"] select').first();
const chooseManaged = (page) => installationChoice(page).selectOption('1');
// The page `start` opened with `replies` in a window of `size`.
const openAt = async (replies, size, start) => {
  const opened = await open({ replies });
  await opened.page.setViewportSize(size);
  await nav(opened.page, start).click();
  return opened;
};
const running = { ...idleStatus, active: [{ label: 'Download engine archives', count: 1 }] };
const banner = (page) => page.getByRole('region', { name: 'Launcher operations active' });
const button = (page, name) => page.getByRole('button', { name, exact: true });
const shownText = (page, text) => page.getByText(text, { exact: true }).waitFor();
// Steps: a click, or the answer to a held command, until the page shows `text`.
const clickShows =
  (name, text) =>
  async ({ page }) => {
    await button(page, name).click();
    await shownText(page, text);
  };
// A double click, until the page shows `text`.
const doubleClickShows =
  (name, text) =>
  async ({ page }) => {
    await button(page, name).dblclick();
    await shownText(page, text);
  };
const answerShows =
  (cmd, reply, text) =>
  async ({ page, bridge }) => {
    await bridge('release', cmd, reply);
    await shownText(page, text);
  };

// Open Editor of a project never launched, clicked twice, until what the launch
// brings to its card has come.
const openEditor = {
  page: 'Projects',
  replies: { engine_list: { ok: [engine] }, project_list: { ok: [project] }, project_open: { ok: { id: 'proc' } } },
  hold: ['project_open'],
  target: (page) => button(page, 'Open Editor'),
  steps: [
    doubleClickShows('Open Editor', 'Working…'),
    async ({ page, bridge }) => {
      await bridge('set', 'project_list', { ok: [{ ...project, last_launched: 1767225600 }] });
      await bridge('release', 'project_open', { ok: { id: 'proc' } });
      await shownText(page, 'Process started. See Engine for session status.');
      await page.getByText(/^Last launched: /).waitFor();
    },
  ],
};

// Each case: the page it starts on (in a window of `size`, else the default), the
// replies and held commands it needs, what the user did there first, the control
// the user aims at (scrolled to the window's foot with `atFoot`), the steps after
// each of which that control must stand where it stood in the window before the
// first, and what must then be inside the window (`inView`).
const CASES = [
  {
    name: 'the operations banner coming and going with the poll, above a job on Downloads',
    page: 'Downloads',
    replies: withJob,
    target: (page) => button(page, 'Cancel'),
    steps: [
      async ({ page, bridge }) => {
        await bridge('set', 'lifecycle_status', { ok: running });
        await banner(page).waitFor();
      },
      async ({ page, bridge }) => {
        await bridge('set', 'lifecycle_status', { ok: idleStatus });
        await banner(page).waitFor({ state: 'detached' });
      },
    ],
  },
  {
    name: 'a job run beginning and ending, above the job',
    page: 'Downloads',
    replies: withJob,
    hold: ['download_run'],
    target: (page) => button(page, 'Cancel'),
    steps: [
      clickShows('Run next job', 'Operation in progress. Keep Launcher open.'),
      // The run's transfer, pushed on its progress channel.
      async ({ page, bridge }) => {
        const [{ progress }] = await bridge('argsOf', 'download_run');
        await page.evaluate(
          ([channel, gib]) => window.__qelChannel(channel, 0, { target: 'engine.tar.zst', received: gib, total: 2 * gib }),
          [progress.__qelChannel, GIB],
        );
        await shownText(page, 'engine.tar.zst: 1.00 GiB / 2.00 GiB');
      },
      answerShows('download_run', { ok: { ...job, state: 'completed' } }, 'Download completed: qel-5.4.0-linux'),
    ],
  },
  {
    // A small window leaves the row no room to spare: as the job starts, its
    // heading and progress change beside the buttons.
    name: 'a job\'s Run twice clicked and its Cancel in a small window',
    page: 'Downloads',
    size: { width: 900, height: 600 },
    replies: { maintenance_snapshot: { ok: { ...emptySnapshot, downloads: [uuidJob] } } },
    hold: ['download_run'],
    target: (page) => button(page, 'Cancel'),
    steps: [
      doubleClickShows('Run', 'qel-5.4.0-linux · running'),
      async ({ page, bridge }) => {
        const cancelling = { ...uuidJob, state: 'running', cancel_requested: true };
        await bridge('set', 'maintenance_snapshot', { ok: { ...emptySnapshot, downloads: [cancelling] } });
        await button(page, 'Cancel').click();
        await shownText(page, 'qel-5.4.0-linux · running (cancelling)');
      },
    ],
  },
  {
    name: 'an action failing, at the top of Engine',
    page: 'Engine',
    replies: { engine_processes: { ok: [] }, engine_discover: { error: { code: 'not_found', message: 'no engine build in /opt/none' } } },
    target: (page) => button(page, 'Discover'),
    steps: [
      async ({ page }) => {
        await page.getByLabel('Engine directory').fill('/opt/none');
        await button(page, 'Discover').click();
        await page.getByRole('alert').waitFor();
      },
    ],
  },
  {
    name: 'pending installations recovered, in the engines section',
    page: 'Engine',
    replies: { engine_processes: { ok: [] } },
    hold: ['maintenance_recover'],
    target: (page) => button(page, 'Recover pending installations'),
    steps: [
      clickShows('Recover pending installations', 'Operation in progress. Keep Launcher open.'),
      answerShows('maintenance_recover', { ok: [{ id: 'rec-1', state: 'recovered', detail: 'published' }] }, 'rec-1 · recovered: published'),
    ],
  },
  {
    name: 'locked packages restored, above the dependency panel\'s next button',
    page: 'Projects',
    replies: {
      repository_preferences: saved,
      engine_list: { ok: [engine] },
      project_list: { ok: [project] },
      project_dependencies: {
        ok: {
          installation_id: 1,
          state: 'restore_required',
          detail: null,
          requirements: [],
          resolved: [{ id: 'acme.store.core', version: '1.0.0' }],
          artifacts: ['/data/store/acme.store.core-1.0.0'],
          index: null,
        },
      },
      prepare_project_dependencies: { ok: null },
    },
    before: async ({ page }) => {
      await button(page, 'Dependencies').click();
      await button(page, 'Restore offline').waitFor();
    },
    target: (page) => button(page, 'Verify and repair'),
    steps: [
      clickShows('Restore offline', 'Exact locked packages restored from the local store.'),
    ],
  },
  {
    name: 'a release selected again, above the panels it empties and fills again',
    page: 'Engine',
    replies: planned,
    hold: ['distribution_release'],
    before: async ({ page, bridge }) => {
      await button(page, 'Load compatible stable releases').click();
      await button(page, 'Select').click();
      await bridge('release', 'distribution_release', { ok: PREVIEW });
      await button(page, 'Resolve installation plan').click();
      await page.locator('#install-plan').waitFor();
    },
    target: (page) => button(page, 'Selected'),
    steps: [
      clickShows('Selected', 'Working…'),
      async ({ page, bridge }) => {
        await bridge('release', 'distribution_release', { ok: PREVIEW });
        await page.locator('#configure-heading').waitFor();
      },
    ],
  },
  {
    name: 'a project created from a template, twice clicked, on Projects',
    page: 'Projects',
    replies: {
      engine_list: { ok: [engine] },
      project_list: { ok: [] },
      maintain_packages: {
        ok: {
          objects: [
            { object: 'o1', digest: 'd1', kind: 'template', id: 'starter', name: 'Starter', version: '1.0.0', bytes: 1, current: true, retained_by: [] },
          ],
          reclaimable_bytes: 0,
          removed: 0,
        },
      },
      create_reference_project: { ok: project },
    },
    // The page's list, read again after the creation, is held until the last step.
    before: async ({ page, bridge }) => {
      await button(page, 'Select').click();
      await page.getByLabel('New project folder').fill('/work/Game');
      await bridge('hold', 'project_list');
    },
    target: (page) => button(page, 'Create project'),
    steps: [
      async ({ page }) => {
        await button(page, 'Create project').dblclick();
        await shownText(page, 'Project created and registered.');
        await shownText(page, 'Working…');
      },
      async ({ page, bridge }) => {
        await bridge('release', 'project_list', { ok: [project] });
        await page.getByRole('article', { name: 'Game' }).waitFor();
      },
    ],
  },
  {
    // At the foot of a small window, what the launch brings to the card (its status
    // and the "Last launched" line) comes in view without taking the button from
    // under a second press.
    name: 'a project opened in the Editor from the window\'s foot, twice clicked, on Projects',
    ...openEditor,
    size: { width: 900, height: 600 },
    atFoot: true,
    inView: (page) => [page.getByText('Process started. See Engine for session status.'), page.getByText(/^Last launched: /)],
  },
  {
    // The same for a verification's result on an engine's card.
    name: 'an engine\'s files verified from the window\'s foot, twice clicked, on Engine',
    page: 'Engine',
    size: { width: 900, height: 600 },
    atFoot: true,
    replies: { engine_list: { ok: [{ ...engine, managed: true }] }, engine_processes: { ok: [] } },
    hold: ['engine_verify'],
    target: (page) => button(page, 'Verify files'),
    steps: [
      doubleClickShows('Verify files', 'Verifying the files of engine #1; the buttons wait until it ends.'),
      answerShows(
        'engine_verify',
        { ok: { registry_id: 1, clean: true, error: null, report: { checked_files: 3, issue_count: 0, issues: [] } } },
        'Inventory verified · 3 files checked',
      ),
    ],
    inView: (page) => [page.getByText('Inventory verified · 3 files checked')],
  },
  {
    // A page shorter than the window cannot be scrolled by what grows above the
    // button: the room is kept below it instead.
    name: 'a project opened in the Editor on a page shorter than the window, on Projects',
    ...openEditor,
    size: { width: 1280, height: 1600 },
  },
  {
    // The engines tab with an installation chosen is the taller: the window at the
    // page's end is not pulled up under the tab as the shorter one comes.
    name: 'the maintenance panel\'s shorter tab chosen at the page\'s end, on Engine',
    page: 'Engine',
    size: { width: 1180, height: 1000 },
    replies: withManaged,
    before: async ({ page }) => {
      await chooseManaged(page);
      await button(page, 'Uninstall to quarantine').waitFor();
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    },
    target: (page) => button(page, 'Removed installations'),
    steps: [clickShows('Removed installations', 'No removal records.')],
  },
  {
    name: 'the cache trimmed, on Settings',
    page: 'Settings',
    replies: withCache,
    target: (page) => button(page, 'Trim cache'),
    steps: [
      clickShows('Trim cache', 'Cache trimmed.'),
    ],
  },
];

describe('nothing moves under the pointer', () => {
  for (const { name, page: start, size, atFoot, replies, hold, before: first, target, steps, inView } of CASES) {
    test(name, async () => {
      const { page, bridge, errors } = await open({ replies, hold });
      if (size) await page.setViewportSize(size);
      await nav(page, start).click();
      await first?.({ page, bridge });
      const aimed = target(page);
      await aimed.waitFor();
      // A person aims once the page has shown what it opened with: its first reads
      // answer a double click's time after the click that opened it, and the page
      // is busy until then.
      await page.waitForFunction(
        () => ![...document.querySelectorAll('[role=status]')].some((line) => line.textContent === 'Working…'),
      );
      await aimed.scrollIntoViewIfNeeded();
      if (atFoot) {
        // As low as the driver leaves it when it clicks: above the window's scroll padding.
        const gap = await aimed.evaluate((element) => {
          const padding = parseFloat(getComputedStyle(document.documentElement).scrollPaddingBottom) || 0;
          window.scrollBy(0, Math.ceil(element.getBoundingClientRect().bottom - (window.innerHeight - padding)));
          return window.innerHeight - padding - element.getBoundingClientRect().bottom;
        });
        assert.ok(Math.abs(gap) <= 1, `the control stands ${gap} px above the window's foot`);
      }
      // Where it is drawn once the page has laid out and drawn what the step changed.
      const place = () =>
        aimed.evaluate(
          (element) =>
            new Promise((done) =>
              requestAnimationFrame(() => requestAnimationFrame(() => done(element.getBoundingClientRect().top))),
            ),
        );
      const before = await place();
      for (const [index, step] of steps.entries()) {
        await step({ page, bridge });
        // Within a pixel: the window scrolls by whole pixels, what grew above may not.
        const now = await place();
        assert.ok(Math.abs(now - before) < 1, `after step ${index + 1} the control stands at ${now}, not at ${before}`);
      }
      for (const shown of inView?.(page) ?? []) {
        const box = await shown.evaluate((element) => {
          const r = element.getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, window: window.innerHeight };
        });
        assert.ok(box.top >= 0 && box.bottom <= box.window, `${await shown.textContent()} out of view: ${JSON.stringify(box)}`);
      }
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});

describe('the page fits its window', () => {
  // Rows of long texts beside their buttons, in a small window: each text keeps a
  // share of the row (a path that may wrap anywhere is not squeezed to a column a
  // letter wide, a job's bar not to nothing), and the buttons stay inside it.
  const removal = {
    id: '7c1e9a40-2b6d-4f3e-9a8c-1d2e3f4a5b6c',
    release_id: 'qel-5.4.0-linux',
    state: 'quarantined',
    root_path: '/home/me/.local/share/com.qeltechnologies.launcher/engines/.qel-removed-7c1e9a40-2b6d-4f3e-9a8c-1d2e3f4a5b6c',
  };
  const ROWS = [
    {
      name: 'a removal record on Engine',
      page: 'Engine',
      replies: { engine_processes: { ok: [] }, maintenance_snapshot: { ok: { ...emptySnapshot, removals: [removal] } } },
      open: async (page) => {
        await button(page, 'Removed installations').click();
        return page.locator('li.row', { hasText: removal.id });
      },
    },
    {
      name: 'a download job on Downloads',
      page: 'Downloads',
      replies: { maintenance_snapshot: { ok: { ...emptySnapshot, downloads: [uuidJob] } } },
      open: async (page) => page.locator('li.row', { hasText: uuidJob.id }),
    },
  ];
  for (const { name, page: start, replies, open: row } of ROWS) {
    test(`${name}: its texts share the row with its buttons`, async () => {
      const { page, errors } = await open({ replies });
      await page.setViewportSize({ width: 900, height: 600 });
      await nav(page, start).click();
      const shown = await row(page);
      await shown.waitFor();
      const parts = await shown.evaluate((element) => {
        const box = element.getBoundingClientRect();
        return {
          row: [Math.round(box.left), Math.round(box.right)],
          parts: [...element.children].map((part) => {
            const r = part.getBoundingClientRect();
            return [part.tagName.toLowerCase() + (part.className ? `.${part.className}` : ''), Math.round(r.left), Math.round(r.right)];
          }),
        };
      });
      const share = (parts.row[1] - parts.row[0]) / 10;
      for (const [part, left, right] of parts.parts) {
        assert.ok(right - left >= share, `${part} is ${right - left} px wide in a row of ${JSON.stringify(parts)}`);
        assert.ok(left >= parts.row[0] && right <= parts.row[1], `${part} outside its row: ${JSON.stringify(parts)}`);
      }
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  test('a failure naming a long path wraps inside the window, with no scrolling sideways', async () => {
    const long = `/srv/${'deeplynesteddirectoryname'.repeat(12)}/Output/Bin`;
    const { page, errors } = await open({
      replies: { engine_processes: { ok: [] }, engine_discover: { error: { code: 'not_found', message: `no engine build in ${long}` } } },
    });
    await page.setViewportSize({ width: 900, height: 600 });
    await nav(page, 'Engine').click();
    await page.getByLabel('Engine directory').fill(long);
    await button(page, 'Discover').click();
    await page.getByRole('alert').waitFor();
    const sizes = await page.evaluate(() => {
      const alert = document.querySelector('[role=alert]').getBoundingClientRect();
      return { page: document.documentElement.scrollWidth, window: document.documentElement.clientWidth, alert: alert.right };
    });
    assert.ok(sizes.page <= sizes.window && sizes.alert <= sizes.window, JSON.stringify(sizes));
    assert.deepEqual(errors, []);
    await page.close();
  });

  // In a narrow window a row's buttons stand beside its texts across the rows
  // the texts may take; the rows the texts do not take add no room of their own.
  test('a row of "Available releases" is as tall as its texts in a narrow window', async () => {
    const { page, errors } = await open({
      replies: { engine_processes: { ok: [] }, repository_preferences: saved, distribution_catalog: { ok: { releases: [RELEASE] } } },
    });
    await page.setViewportSize({ width: 900, height: 600 });
    await nav(page, 'Engine').click();
    await button(page, 'Load compatible stable releases').click();
    const row = page.locator('section[aria-labelledby="releases-heading"] li.row');
    await row.waitFor();
    const sizes = await row.evaluate((element) => {
      const style = getComputedStyle(element);
      const inner = element.getBoundingClientRect().height - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
      const parts = [...element.children].map((part) => Math.round(part.getBoundingClientRect().height));
      return { inner: Math.round(inner), parts, display: style.display };
    });
    assert.equal(sizes.display, 'grid', 'the row is not laid out for a narrow window');
    assert.equal(sizes.inner, Math.max(...sizes.parts), JSON.stringify(sizes));
    assert.deepEqual(errors, []);
    await page.close();
  });

  // A cancel pressed at the page's foot takes the progress card away, and room
  // is kept at the foot so that the page does not pull the window up; the line
  // that tells of the cancel then brings the window up to itself, and the room
  // below the window goes.
  test('the Engine page ends where it did after an install cancelled at its foot', async () => {
    const { page, bridge, errors } = await open({
      replies: {
        engine_processes: { ok: [] },
        repository_preferences: saved,
        distribution_catalog: { ok: { releases: [RELEASE] } },
        distribution_release: { ok: PREVIEW },
        distribution_plan: { ok: { components: ['runtime'], download_bytes: GIB, installed_bytes: 2 * GIB } },
        distribution_cancel: { ok: null },
      },
      hold: ['distribution_install'],
    });
    await page.setViewportSize({ width: 900, height: 600 });
    await nav(page, 'Engine').click();
    // Below the last panel: the page's own foot.
    const past = () =>
      page.evaluate(() => {
        const panels = document.querySelectorAll('.main > section');
        const last = panels[panels.length - 1].getBoundingClientRect().bottom + window.scrollY;
        return Math.round(document.documentElement.scrollHeight - last);
      });
    const foot = await past();
    await button(page, 'Load compatible stable releases').click();
    await button(page, 'Select').click();
    await button(page, 'Resolve installation plan').click();
    await button(page, 'Install selected components').click();
    const cancel = button(page, 'Cancel download');
    await cancel.waitFor();
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    assert.ok(await cancel.evaluate((element) => element.getBoundingClientRect().bottom <= window.innerHeight));
    // Pressed where it stands, as a person does: the driver's own click would
    // scroll the window first.
    const box = await cancel.boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await bridge('release', 'distribution_install', { error: { code: 'distribution', message: 'Download cancelled' } });
    await shownText(page, 'Download cancelled');
    // The frames in which the size observers see the card gone.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    // Room may stay below the content while the window stands at the page's foot,
    // so that the card's going moves nothing in view; once the user has scrolled
    // up past it and back, the page ends at its content again.
    const frames = () => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await page.mouse.wheel(0, -400);
    await page.waitForFunction(() => window.scrollY + window.innerHeight < document.documentElement.scrollHeight - 300);
    await frames();
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await frames();
    assert.equal(await past(), foot);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('no empty band under the heading: the page starts below its status line', async () => {
    const { page, errors } = await open({ replies: { engine_processes: { ok: [] } } });
    await page.setViewportSize({ width: 900, height: 600 });
    await nav(page, 'Engine').click();
    await page.locator('#discover-heading').waitFor();
    const band = await page.evaluate(() => {
      const header = document.querySelector('.header').getBoundingClientRect();
      const panel = document.querySelector('#discover-heading').closest('section').getBoundingClientRect();
      const kept = document.querySelector('.main > .message-slot').getBoundingClientRect();
      // Between the heading and the first panel: the status line's kept room and the two gaps around it.
      return { above: Math.round(panel.top - header.bottom), room: Math.round(kept.height) + 2 * 16 };
    });
    assert.ok(band.above <= band.room, JSON.stringify(band));
    assert.deepEqual(errors, []);
    await page.close();
  });
});

// What the panel showed before (a chosen installation's operations, the other
// tab) leaves no blank band in it once it shows less.
test('the maintenance panel ends at its last section once its tab shows less', async () => {
  const { page, errors } = await openAt(withManaged, { width: 900, height: 600 }, 'Engine');
  await chooseManaged(page);
  await button(page, 'Uninstall to quarantine').waitFor();
  // The tab pressed again with the installation's operations shown, then the
  // installation given up, as an uninstall does.
  await button(page, 'Engines').click();
  await installationChoice(page).selectOption('');
  await button(page, 'Uninstall to quarantine').waitFor({ state: 'detached' });
  const band = await page.evaluate(() => {
    const panel = document.querySelector('.maintenance');
    const last = document.querySelector('#publication-heading').closest('section').getBoundingClientRect();
    return Math.round(panel.getBoundingClientRect().bottom - parseFloat(getComputedStyle(panel).paddingBottom) - 1 - last.bottom);
  });
  assert.equal(band, 0, `a band of ${band} px below the last section`);
  assert.deepEqual(errors, []);
  await page.close();
});

describe('buttons side by side stand apart', () => {
  // Each page as the demo leaves it: any two buttons on one line of it have room
  // between them, wrapped or not.
  const PAGES = [
    {
      name: 'Engine with a resolved plan',
      page: 'Engine',
      replies: { ...planned, distribution_release: { ok: PREVIEW } },
      open: async (page) => {
        await button(page, 'Load compatible stable releases').click();
        await button(page, 'Select').click();
        await button(page, 'Resolve installation plan').click();
        await button(page, 'Install selected components').waitFor();
      },
    },
    {
      name: 'Engine with a managed installation chosen',
      page: 'Engine',
      replies: withManaged,
      open: async (page) => {
        await chooseManaged(page);
        await button(page, 'Uninstall to quarantine').waitFor();
      },
    },
    { name: 'Downloads with a job', page: 'Downloads', replies: withJob, open: (page) => button(page, 'Cancel').waitFor() },
    { name: 'Settings with the cache', page: 'Settings', replies: withCache, open: (page) => button(page, 'Trim cache').waitFor() },
  ];
  for (const size of [{ width: 900, height: 600 }, { width: 1180, height: 760 }]) {
    for (const { name, page: start, replies, open: shown } of PAGES) {
      test(`${name} at ${size.width}×${size.height}`, async () => {
        const { page, errors } = await openAt(replies, size, start);
        await shown(page);
        const touching = await page.evaluate(() => {
          const boxes = [...document.querySelectorAll('.main button')]
            .map((element) => [element.textContent, element.getBoundingClientRect()])
            .filter(([, box]) => box.width > 0);
          const found = [];
          for (const [a, one] of boxes)
            for (const [b, other] of boxes) {
              const sameLine = one.top < other.bottom && other.top < one.bottom;
              if (sameLine && one.right <= other.left && other.left - one.right < 4) found.push(`${a} | ${b}`);
            }
          return found;
        });
        assert.deepEqual(touching, []);
        assert.deepEqual(errors, []);
        await page.close();
      });
    }
  }
});

test('each fact of the archive cache stands on its own line beside its name, on Settings', async () => {
  const { page, errors } = await openAt(withCache, { width: 900, height: 600 }, 'Settings');
  await button(page, 'Trim cache').waitFor();
  const facts = await page.evaluate(() =>
    [...document.querySelectorAll('section[aria-labelledby="archive-cache-heading"] dt')].map((name) => {
      const value = name.nextElementSibling.getBoundingClientRect();
      const box = name.getBoundingClientRect();
      return [name.textContent, Math.round(box.top), Math.round(value.top), Math.round(box.right) <= Math.round(value.left)];
    }),
  );
  assert.ok(facts.length > 1, JSON.stringify(facts));
  for (const [name, top, valueTop, before] of facts) assert.ok(top === valueTop && before, `${name}: ${JSON.stringify(facts)}`);
  const lines = new Set(facts.map(([, top]) => top));
  assert.equal(lines.size, facts.length, `facts share a line: ${JSON.stringify(facts)}`);
  assert.deepEqual(errors, []);
  await page.close();
});

describe('a project card keeps its actions in one row', () => {
  // A readable project (its Relocate slot kept unseen) and one whose manifest is
  // gone (Relocate shown): each line of the card's buttons starts where the first
  // does, at the card's start edge, whether the row wraps or not.
  const unreadable = { ...project, id: 'p2', name: 'Lost', manifest: null, diagnostic: 'The manifest cannot be read.' };
  for (const size of [{ width: 900, height: 600 }, { width: 1180, height: 760 }]) {
    test(`at ${size.width}×${size.height} every line of buttons starts at the start edge`, async () => {
      const { page, errors } = await open({
        replies: { engine_list: { ok: [engine] }, project_list: { ok: [project, unreadable] } },
      });
      await page.setViewportSize(size);
      await nav(page, 'Projects').click();
      for (const name of ['Game', 'Lost']) {
        const card = page.getByRole('article', { name });
        await card.getByRole('button', { name: 'Remove from list' }).waitFor();
        const lines = await card.evaluate((article) => {
          const actions = article.querySelector('.actions');
          const start = Math.round(actions.getBoundingClientRect().left);
          const byTop = new Map();
          for (const part of actions.children) {
            const box = part.getBoundingClientRect();
            const top = Math.round(box.top);
            if (!byTop.has(top)) byTop.set(top, []);
            const seen = getComputedStyle(part).visibility !== 'hidden';
            byTop.get(top).push([part.textContent || '(unseen slot)', Math.round(box.left) - start, seen]);
          }
          return [...byTop.values()];
        });
        // A line that opens with an unseen slot shows its first button away from
        // the edge, as if centred.
        for (const [first] of lines) assert.ok(first[1] === 0 && first[2], `${name}: ${JSON.stringify(lines)}`);
      }
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});

describe('the maintenance panel\'s engines tab', () => {
  const managed = { ...engine, managed: true };
  for (const size of [{ width: 900, height: 600 }, { width: 1180, height: 760 }]) {
    // Its two boxes are set apart as the page's panels are, and under its tabs
    // stands the kept line and no more.
    test(`at ${size.width}×${size.height} its boxes stand apart, right under the tabs`, async () => {
      const { page, errors } = await open({
        replies: {
          engine_list: { ok: [managed] },
          engine_processes: { ok: [] },
          maintenance_snapshot: { ok: { ...emptySnapshot, engines: [managed] } },
        },
      });
      await page.setViewportSize(size);
      await nav(page, 'Engine').click();
      await page.locator('#managed-engines-heading').waitFor();
      await page.locator('section.maintenance select').first().selectOption('1');
      await button(page, 'Uninstall to quarantine').waitFor();
      const sizes = await page.evaluate(() => {
        const box = (selector) => document.querySelector(selector).closest('section').getBoundingClientRect();
        const tabs = document.querySelector('[aria-label="Installation maintenance"]').getBoundingClientRect();
        const line = parseFloat(getComputedStyle(document.querySelector('.maintenance .message-slot')).minHeight);
        const engines = box('#managed-engines-heading');
        return {
          underTabs: Math.round(engines.top - tabs.bottom),
          between: Math.round(box('#publication-heading').top - engines.bottom),
          room: Math.ceil(line) + 2 * 8,
        };
      });
      assert.ok(sizes.between >= 8, `the boxes stand ${sizes.between} px apart`);
      assert.ok(sizes.underTabs <= sizes.room, JSON.stringify(sizes));
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});

describe('the Samples and Plugins pages', () => {
  const reference = (digest, name) => ({
    object: `o-${digest}`,
    digest,
    kind: 'sample',
    id: name.toLowerCase().replace(/ /g, '-'),
    name,
    version: '1.0.0',
    bytes: 1,
    current: true,
    retained_by: [],
  });
  const offer = (digest, name) => ({
    manifest: {
      id: `acme.${digest}`,
      version: '1.0.0',
      display_name: name,
      description: 'A plugin.',
      category: 'tools',
      publisher: 'acme',
      engine_api: { min_inclusive: '5.0.0', max_exclusive: '6.0.0' },
      license: 'MIT',
      dependencies: [],
      capabilities: [],
      modules: [],
    },
    native: { platform: 'linux', architecture: 'x86_64', configuration: 'shipping', engine_build: 'qel-5.4.0-linux', abi: 'abi-1' },
    digest,
    incompatibility: null,
    installed: false,
    archive_bytes: 2048,
    installed_bytes: 4096,
  });
  const replies = {
    engine_list: { ok: [engine] },
    maintain_packages: {
      ok: { objects: [reference('d1', 'Starter sample'), reference('d2', 'Open world sample with vehicles')], reclaimable_bytes: 0, removed: 0 },
    },
  };
  // Each is a row, its toggle at the row's end, where every row has it.
  const LISTS = [
    {
      name: 'the references on Samples',
      page: 'Samples',
      replies,
      list: (page) => page.getByRole('list', { name: 'References' }),
    },
    {
      name: 'the plugin catalog on Plugins',
      page: 'Plugins',
      replies: { engine_list: { ok: [engine] }, repository_preferences: saved, plugin_catalog: { ok: [offer('d1', 'Render'), offer('d2', 'Store core with a longer name')] } },
      open: (page) => button(page, 'Load signed catalog').click(),
      list: (page) => page.getByRole('list', { name: 'Signed artifacts' }),
    },
  ];
  for (const { name, page: start, replies: shown, open: first, list: listed } of LISTS)
    for (const size of [{ width: 900, height: 600 }, { width: 1180, height: 760 }]) {
      test(`${name} at ${size.width}×${size.height}: each row's button stands at its end`, async () => {
        const { page, errors } = await open({ replies: shown });
        await page.setViewportSize(size);
        await nav(page, start).click();
        await first?.(page);
        const list = listed(page);
        await list.getByRole('button').nth(1).waitFor();
        const rows = await list.evaluate((element) => {
          const end = Math.round(element.getBoundingClientRect().right);
          return [...element.children].map((row) => [
            row.textContent,
            end - Math.round(row.querySelector('button').getBoundingClientRect().right),
            getComputedStyle(row).borderTopStyle,
          ]);
        });
        for (const [text, fromEnd] of rows) assert.equal(fromEnd, 0, `${text}: ${JSON.stringify(rows)}`);
        assert.equal(rows[1][2], 'solid', `the rows are not set apart: ${JSON.stringify(rows)}`);
        assert.deepEqual(errors, []);
        await page.close();
      });
    }

  // An installed reference has nothing to install: under its heading comes the
  // new project's folder, with no unseen button's room between.
  test('an installed reference selected shows its folder right under its heading', async () => {
    const { page, errors } = await open({ replies });
    await page.setViewportSize({ width: 900, height: 600 });
    await nav(page, 'Samples').click();
    await button(page, 'Select').first().click();
    const folder = page.getByLabel('New project folder');
    await folder.waitFor();
    const band = await page.evaluate(() => {
      const box = document.querySelector('[aria-label="Selected reference"]');
      const heading = box.querySelector('h3');
      const label = [...box.querySelectorAll('label')].find((each) => each.textContent.startsWith('New project folder'));
      return {
        between: Math.round(label.getBoundingClientRect().top - heading.getBoundingClientRect().bottom),
        margins: Math.round(parseFloat(getComputedStyle(heading).marginBottom) + parseFloat(getComputedStyle(label).marginTop)),
      };
    });
    assert.ok(band.between <= band.margins, JSON.stringify(band));
    assert.deepEqual(errors, []);
    await page.close();
  });
});
