import { describe, expect, test } from 'vitest';
import {
  activityLine,
  budgetBytes,
  budgetRefusal,
  LARGEST_GIB,
  storageTargetBytes,
  storageTargetRefusal,
  TOO_LARGE,
  engineOptionLabel,
  formatGiB,
  formatSize,
  formatVersionRequirement,
  installationLine,
  preselectedEngine,
  projectName,
} from '../../src/format.js';

const KiB = 1024;
const MiB = KiB * KiB;
const GiB = MiB * KiB;

describe('formatSize', () => {
  test.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [1536, '1.5 KiB'],
    [MiB - 1, '1024.0 KiB'],
    [MiB, '1.0 MiB'],
    [10.25 * MiB, '10.3 MiB'],
    [GiB - MiB, '1023.0 MiB'],
    [GiB, '1.00 GiB'],
    [2.5 * GiB, '2.50 GiB'],
    [2 ** 53 - 1, '8388608.00 GiB'],
  ])('%d bytes', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  test.each([
    [0, '0.00 GiB'],
    [512 * MiB, '0.50 GiB'],
    [50 * GiB, '50.00 GiB'],
  ])('archives and budgets in GiB: %d bytes', (bytes, text) => {
    expect(formatGiB(bytes)).toBe(text);
  });
});

describe('formatVersionRequirement', () => {
  test.each([
    ['exact', { exact: '1.2.3' }, '1.2.3'],
    ['exact wins over stray bounds', { exact: '1.2.3', min_inclusive: '1.0.0' }, '1.2.3'],
    ['both bounds', { min_inclusive: '1.0.0', max_exclusive: '2.0.0' }, '≥ 1.0.0, < 2.0.0'],
    ['bounds and prereleases', { min_inclusive: '1.0.0', max_exclusive: '2.0.0', allow_prerelease: true },
      '≥ 1.0.0, < 2.0.0, prereleases allowed'],
    ['lower bound only', { min_inclusive: '1.0.0-beta' }, '≥ 1.0.0-beta'],
    ['upper bound only', { max_exclusive: '3.0.0', allow_prerelease: false }, '< 3.0.0'],
    ['prereleases only', { allow_prerelease: true }, 'prereleases allowed'],
    ['nothing set', {}, 'Any stable version'],
    ['all null', { exact: null, min_inclusive: null, max_exclusive: null, allow_prerelease: null }, 'Any stable version'],
    ['no range', null, 'Any stable version'],
  ])('%s', (_name, range, text) => {
    expect(formatVersionRequirement(range)).toBe(text);
  });
});

const build = (source_version) => ({ binary_dir: '/b', source_version, tools: ['editor'] });

describe('engine names', () => {
  test.each([
    [{ id: 3, is_default: true, build: build('5.2.0') }, 'QEL 5.2.0 · Default', 'QEL 5.2.0 · #3 · Default'],
    [{ id: 4, is_default: false, build: build('5.1.1') }, 'QEL 5.1.1', 'QEL 5.1.1 · #4'],
    [{ id: 7, is_default: false, build: build(null) }, 'Engine #7', 'Version unknown · #7'],
    [{ id: 8, is_default: true, build: null, diagnostic: 'missing' }, 'Engine #8 · Default', null],
  ])('installation %#', (installation, homeLine, optionLabel) => {
    expect(installationLine(installation)).toBe(homeLine);
    if (optionLabel !== null) expect(engineOptionLabel(installation)).toBe(optionLabel);
  });

  test.each([
    ['the default with a build', [{ id: 1, build: build('1.0.0') }, { id: 2, is_default: true, build: build('1.0.1') }], 2],
    ['the first with a build when the default has none',
      [{ id: 1, is_default: true, build: null }, { id: 5, build: build(null) }, { id: 6, build: build('2.0.0') }], 5],
    ['none without builds', [{ id: 1, is_default: true, build: null }], null],
    ['none for an empty list', [], null],
  ])('preselection: %s', (_name, installations, id) => {
    expect(preselectedEngine(installations)).toBe(id);
  });
});

test('activity line lists labels with counts above one', () => {
  expect(activityLine([{ label: 'Install engine', count: 1 }, { label: 'Verify engine files', count: 2 }])).toBe(
    'Install engine · Verify engine files (2)',
  );
  expect(activityLine([])).toBe('');
});

test('project name prefers the manifest', () => {
  expect(projectName({ name: 'Registry', manifest: { name: 'Manifest' } })).toBe('Manifest');
  expect(projectName({ name: 'Registry', manifest: null, diagnostic: 'unreadable' })).toBe('Registry');
});

describe('GiB fields', () => {
  test.each([
    // Numbers past the largest size are numbers: the reason says the largest.
    ['1e9', TOO_LARGE, TOO_LARGE],
    ['99999999999999999999', TOO_LARGE, TOO_LARGE],
    ['Infinity', TOO_LARGE, TOO_LARGE],
    [String(LARGEST_GIB + 1), TOO_LARGE, TOO_LARGE],
    // What is a number within the range is taken, in any of its forms.
    ['1e6', null, null],
    [String(LARGEST_GIB), null, null],
    ['0', 'Enter a positive number of GiB.', null],
    ['-1', 'Enter a positive number of GiB.', 'Enter a number of GiB, 0 or more.'],
    ['abc', 'Enter a positive number of GiB.', 'Enter a number of GiB, 0 or more.'],
  ])('%j: as a budget %j, as a storage target %j', (text, budget, target) => {
    expect(budgetRefusal(budgetBytes(text), 0, text)).toBe(budget);
    expect(storageTargetRefusal(storageTargetBytes(text), text)).toBe(target);
  });

  test('the largest size is the largest whole GiB within 2^53 - 1 bytes', () => {
    expect(LARGEST_GIB).toBe(8388607);
    expect(budgetBytes(String(LARGEST_GIB))).toBe(LARGEST_GIB * GiB);
    expect(Number.isSafeInteger(budgetBytes('1e6'))).toBe(true);
    expect(TOO_LARGE).toBe('Too large: the largest size allowed is 8388607 GiB.');
  });
});
