// Runs the built page in Debian's Chromium against a scripted bridge.
//
// The page is served from the build output by a small static server on
// 127.0.0.1. Before any page script runs, an init script installs a fake
// window.webkit.messageHandlers.qel whose replies the test scripts: fixed
// replies per command, a small activation inbox, and "held" commands whose
// calls wait until the test releases them, so that replies can be made to
// arrive late and out of order.
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

// The built page lies in the build tree (the qel_web_build test writes it there).
if (!process.env.QEL_WEB_DIST) throw new Error('QEL_WEB_DIST names no built page');
export const distDir = path.resolve(process.env.QEL_WEB_DIST);

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };

export async function serveDist() {
  const server = createServer(async (request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const name = url.pathname === '/' ? '/index.html' : decodeURIComponent(url.pathname);
    const file = path.resolve(distDir, `.${name}`);
    if (!file.startsWith(distDir + path.sep)) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export async function launchBrowser() {
  const profile = await mkdtemp(path.join(tmpdir(), 'qel-web-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QEL_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 1280, height: 860 },
    timeout: 20000,
  });
  context.setDefaultTimeout(10000);
  return {
    context,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// Installed into the page before its own script; runs in the page.
function installFakeBridge(scenario) {
  const replies = { ...scenario.replies };
  const held = new Set(scenario.hold ?? []);
  const inbox = [...(scenario.inbox ?? [])];
  const calls = [];
  const pending = [];

  function answer(cmd, args) {
    if (!(cmd in replies)) {
      if (cmd === 'activation_next') return { ok: inbox[0] ?? null };
      if (cmd === 'activation_acknowledge') {
        if (inbox.length > 0 && inbox[0].id === args.id) {
          inbox.shift();
          return { ok: true };
        }
        return { ok: false };
      }
      return { error: `Command ${cmd} not found` };
    }
    const scripted = replies[cmd];
    if (Array.isArray(scripted.sequence)) return scripted.sequence.length > 1 ? scripted.sequence.shift() : scripted.sequence[0];
    return scripted;
  }

  window.__bridge = {
    calls,
    inbox,
    set(cmd, scripted) {
      replies[cmd] = scripted;
    },
    clear(cmd) {
      delete replies[cmd];
    },
    hold(cmd) {
      held.add(cmd);
    },
    unhold(cmd) {
      held.delete(cmd);
    },
    waiting(cmd) {
      return pending.filter((call) => call.cmd === cmd && !call.done).length;
    },
    // Answers the oldest held call of `cmd`.
    release(cmd, envelope) {
      const call = pending.find((entry) => entry.cmd === cmd && !entry.done);
      if (!call) throw new Error(`no held call of ${cmd}`);
      call.done = true;
      call.resolve(envelope);
    },
    // Answers the newest held call of `cmd`.
    releaseNewest(cmd, envelope) {
      const call = pending.findLast((entry) => entry.cmd === cmd && !entry.done);
      if (!call) throw new Error(`no held call of ${cmd}`);
      call.done = true;
      call.resolve(envelope);
    },
    count(cmd) {
      return calls.filter((call) => call.cmd === cmd).length;
    },
    argsOf(cmd) {
      return calls.filter((call) => call.cmd === cmd).map((call) => call.args);
    },
    order() {
      return calls.map((call) => call.cmd);
    },
  };

  window.webkit = {
    messageHandlers: {
      qel: {
        postMessage(message) {
          const { cmd, args } = message;
          calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
          if (held.has(cmd)) return new Promise((resolve) => pending.push({ cmd, resolve, done: false }));
          const scripted = answer(cmd, args);
          const envelope = 'error' in scripted ? { error: scripted.error } : { ok: scripted.ok };
          return new Promise((resolve) => setTimeout(() => resolve(JSON.parse(JSON.stringify(envelope))), scripted.delay ?? 0));
        },
      },
    },
  };
}

export const idleStatus = { active: [], tray_ready: false, close_to_tray: false, notifications: false, notice: null };

export const snapshot = (theme = 'dark') => ({
  settings: { theme },
  diagnostics: {
    version: '0.1.0',
    platform: 'linux',
    architecture: 'x86_64',
    database_ready: true,
    paths: { data: '/d', config: '/c', cache: '/k', logs: '/d/logs', database: '/d/launcher.sqlite3' },
  },
});

export const defaultReplies = () => ({
  startup_snapshot: { ok: snapshot() },
  engine_list: { ok: [] },
  project_list: { ok: [] },
  lifecycle_status: { ok: idleStatus },
  repository_preferences: { ok: null },
  maintenance_snapshot: {
    ok: { engines: [], projects: [], downloads: [], removals: [], cache: null, cache_error: null },
  },
  maintain_packages: { ok: { objects: [], reclaimable_bytes: 0, removed: [] } },
  update_status: {
    ok: { enabled: false, current_version: '0.1.0', reason: 'No publisher update endpoint and key were provisioned in this build.' },
  },
});

// Opens the page with the given scenario: { replies, hold, inbox, colorScheme,
// rewriteHtml (a function applied to the served index.html) }.
export async function openPage(context, url, scenario = {}) {
  const page = await context.newPage();
  await page.emulateMedia({ colorScheme: scenario.colorScheme ?? 'dark' });
  if (scenario.rewriteHtml) {
    await page.route(url, async (route) => {
      const response = await route.fetch();
      await route.fulfill({ response, body: scenario.rewriteHtml(await response.text()) });
    });
  }
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.addInitScript(installFakeBridge, {
    replies: { ...defaultReplies(), ...scenario.replies },
    hold: scenario.hold ?? [],
    inbox: scenario.inbox ?? [],
  });
  await page.goto(url);
  const bridge = (method, ...args) => page.evaluate(([name, values]) => window.__bridge[name](...values), [method, args]);
  const untilWaiting = (cmd, count = 1) =>
    page.waitForFunction(([name, n]) => window.__bridge.waiting(name) >= n, [cmd, count]);
  // Answers the newest held call of `cmd` made after the first `seen` calls,
  // waiting for it if need be: the reply to the latest poll, not to an older
  // one still held.
  const answerAfter = async (cmd, seen, envelope) => {
    await page.waitForFunction(
      ([name, n]) => window.__bridge.count(name) > n && window.__bridge.waiting(name) > 0,
      [cmd, seen],
    );
    await bridge('releaseNewest', cmd, envelope);
  };
  const answerNext = async (cmd, envelope) => answerAfter(cmd, await bridge('count', cmd), envelope);
  // Releases every held call of `cmd` with the same answer.
  const releaseAll = async (cmd, envelope) => {
    while ((await bridge('waiting', cmd)) > 0) await bridge('release', cmd, envelope);
  };
  return { page, bridge, untilWaiting, answerAfter, answerNext, releaseAll, errors };
}

export const settle = (page, ms = 300) => page.waitForTimeout(ms);

// Waits until the page has made `more` further calls of `cmd` and they were answered.
export async function nextPolls(page, cmd, more = 1) {
  const seen = await page.evaluate((name) => window.__bridge.count(name), cmd);
  await page.waitForFunction(([name, n]) => window.__bridge.count(name) >= n, [cmd, seen + more]);
  await settle(page, 100);
}

// One server and one browser per test file; returns `open(scenario)`.
export function pageSession() {
  let server;
  let browser;
  before(async () => {
    server = await serveDist();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return (scenario) => openPage(browser.context, server.url, scenario);
}

export const heading = (page) => page.getByRole('heading', { level: 1 });
export const theme = (page) => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
export const alerts = (page) => page.getByRole('alert').allTextContents();
export const nav = (page, name) =>
  page.getByRole('navigation', { name: 'Workspace' }).getByRole('button', { name, exact: true });
// Waits until `predicate` holds for the element of `locator`.
export const until = async (locator, predicate) =>
  locator.page().waitForFunction(predicate, await locator.elementHandle());
export const enabled = (element) => !element.disabled;
