import { describe, expect, test } from 'vitest';
import { budgetBytes } from '../../src/format.js';
import {
  canInstall,
  compatibleReleases,
  componentsForProfile,
  downloadRequest,
  forcedComponents,
  lockedReason,
  planComponents,
  progressView,
  toolName,
} from '../../src/panels/engineInstall.js';

const GIB = 1024 ** 3;
const MANIFEST = {
  default_components: ['editor'],
  components: [
    { id: 'runtime', dependencies: [] },
    { id: 'tools', dependencies: [] },
    { id: 'editor', dependencies: ['tools'] },
  ],
};
const OFFER = { profile: { id: 'studio', components: ['tools'] }, installed_bytes: 10, download_bytes: 4 };

describe('signed install choices', () => {
  test('only releases for this platform and architecture are offered', () => {
    const catalog = {
      releases: [
        { release_id: 'a', platform: 'linux', architecture: 'x86_64' },
        { release_id: 'b', platform: 'linux', architecture: 'aarch64' },
        { release_id: 'c', platform: 'windows', architecture: 'x86_64' },
      ],
    };
    const host = { platform: 'linux', architecture: 'x86_64' };
    expect(compatibleReleases(catalog, host).map((r) => r.release_id)).toEqual(['a']);
    expect(compatibleReleases({ releases: catalog.releases.slice(1) }, host)).toEqual([]);
  });

  test.each([
    ['50', 50 * GIB],
    ['1', GIB],
    ['0.5', GIB / 2],
    ['', null],
    ['  ', null],
    ['0', null],
    ['-1', null],
    ['abc', null],
    ['1e9', null],
  ])('the budget field %j is %s bytes', (text, bytes) => {
    expect(budgetBytes(text)).toBe(bytes);
  });

  test('"runtime" is always forced, with the profile components', () => {
    expect(forcedComponents(null)).toEqual(['runtime']);
    expect(forcedComponents(OFFER)).toEqual(['runtime', 'tools']);
    // Defaults that leave runtime out still plan it, in manifest order.
    expect(planComponents(MANIFEST, forcedComponents(null), ['editor'])).toEqual(['runtime', 'editor']);
    expect(componentsForProfile(MANIFEST, OFFER)).toEqual(['editor', 'tools']);
    expect(componentsForProfile(MANIFEST, null)).toEqual(['editor']);
  });

  test('installing needs a plan within a valid budget that covers the profile too', () => {
    const plan = { installed_bytes: GIB + 1 };
    const base = { busy: false, installed: false, plan, offer: null };
    expect(canInstall({ ...base, budget: budgetBytes('2') })).toBe(true);
    expect(canInstall({ ...base, budget: budgetBytes('1') })).toBe(false);
    expect(canInstall({ ...base, budget: null })).toBe(false);
    expect(canInstall({ ...base, budget: GIB + 1, offer: OFFER })).toBe(false);
    expect(canInstall({ ...base, budget: GIB + 11, offer: OFFER })).toBe(true);
    expect(canInstall({ ...base, budget: 2 * GIB, installed: true })).toBe(false);
    expect(canInstall({ ...base, budget: 2 * GIB, busy: true })).toBe(false);
    expect(canInstall({ ...base, budget: 2 * GIB, plan: null })).toBe(false);
  });

  test('the download request names the source as text with its kind', () => {
    const plan = { components: ['runtime'] };
    const saved = { source: { kind: 'https', url: 'https://r/' }, trusted_root: '/root.json', channel: 'stable' };
    expect(downloadRequest(saved, 'r1', plan)).toEqual({
      repository: 'https://r/',
      https: true,
      trusted_root: '/root.json',
      channel: 'stable',
      release: 'r1',
      components: ['runtime'],
    });
    expect(downloadRequest({ ...saved, source: { kind: 'local', path: '/repo' } }, 'r1', plan)).toMatchObject({
      repository: '/repo',
      https: false,
    });
  });

  test.each([
    [null, 'Downloading Engine archives', false, true],
    [{ phase: 'profile', target: 'studio', received: 0, total: 0 }, 'Preparing profile packages', false, true],
    [{ phase: 'download', target: 'a.zip', received: 5, total: 10 }, 'Downloading Engine archives', true, true],
    [{ phase: 'download', target: 'a.zip', received: 0, total: 0 }, 'Downloading Engine archives', false, true],
    [{ phase: 'publish', target: null, received: 0, total: 0 }, 'Verifying and publishing', false, false],
  ])('progress %j', (progress, heading, measured, cancellable) => {
    expect(progressView(progress)).toMatchObject({ heading, measured, cancellable, cancelling: false });
    // A cancel asked for is said as a job's line says it, while it can still take.
    expect(progressView(progress, true)).toMatchObject({
      heading: cancellable ? `${heading} (cancelling)` : heading,
      cancellable,
      cancelling: cancellable,
    });
  });

  test('a locked component says what requires it', () => {
    const forced = forcedComponents(null);
    expect(lockedReason(MANIFEST, null, forced, ['editor'], 'runtime')).toBe('Always installed: every installation needs it.');
    expect(lockedReason(MANIFEST, null, forced, ['editor'], 'tools')).toBe('Required by editor.');
    expect(lockedReason(MANIFEST, null, forced, [], 'tools')).toBeNull();
    const studio = { profile: { id: 'studio', name: 'Studio', components: ['tools'] } };
    expect(lockedReason(MANIFEST, studio, forcedComponents(studio), [], 'tools')).toBe('Required by the profile Studio.');
  });

  test('tools have their shown names', () => {
    expect(['editor', 'player', 'inspector', 'mcp', 'fileserve'].map(toolName)).toEqual([
      'Editor',
      'Player',
      'Inspector',
      'MCP Gateway',
      'FileServe',
    ]);
  });
});
