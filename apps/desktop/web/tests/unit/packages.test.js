import { describe, expect, test } from 'vitest';
import {
  canReviewRemoval,
  distinctValues,
  filterPluginOffers,
  filterReferences,
  keepEngineChoice,
  objectOption,
  objectsOfForm,
  offerState,
  protectionLine,
  storedReferences,
} from '../../src/panels/packages.js';

const offer = (id, { name = id, description = '', category = 'tools', publisher = 'acme', ...rest } = {}) => ({
  digest: `${id}-digest`,
  installed: false,
  incompatibility: null,
  manifest: { id, version: '1.0.0', display_name: name, description, category, publisher },
  ...rest,
});

const stored = (object, digest, { kind = 'plugin', current = true, retained_by = [] } = {}) => ({
  object, digest, kind, current, retained_by, id: `pkg.${digest}`, name: `Package ${digest}`, version: '1.0.0', bytes: 10,
});

describe('plugin offers', () => {
  const offers = [
    offer('acme.render', { name: 'Render Kit', description: 'Fast SHADERS', category: 'graphics' }),
    offer('acme.audio', { name: 'Audio', publisher: 'sonic' }),
    offer('zeta.tools', { name: 'Zeta', category: 'graphics', publisher: 'sonic' }),
  ];
  test.each([
    ['everything without a filter', {}, ['acme.render', 'acme.audio', 'zeta.tools']],
    ['search ignores case and outer blanks', { search: '  shaders ' }, ['acme.render']],
    ['search covers the id', { search: 'zeta.t' }, ['zeta.tools']],
    ['search spans name and id joined by a blank', { search: 'kit acme' }, ['acme.render']],
    ['category', { category: 'graphics' }, ['acme.render', 'zeta.tools']],
    ['category and publisher together', { category: 'graphics', publisher: 'sonic' }, ['zeta.tools']],
    ['nothing matches', { search: 'nothing' }, []],
  ])('%s', (_name, filters, ids) => {
    expect(filterPluginOffers(offers, filters).map((o) => o.manifest.id)).toEqual(ids);
  });

  test('choices are the distinct values, sorted', () => {
    expect(distinctValues(offers, 'category')).toEqual(['graphics', 'tools']);
    expect(distinctValues(offers, 'publisher')).toEqual(['acme', 'sonic']);
  });

  test.each([
    [{ incompatibility: 'no', installed: true }, 'Incompatible'],
    [{ incompatibility: null, installed: true }, 'Installed'],
    [{ incompatibility: null, installed: false }, 'Available'],
  ])('state of %o', (fields, state) => {
    expect(offerState(fields)).toBe(state);
  });
});

describe('engine choice', () => {
  const engines = [
    { id: 1, build: null, is_default: true },
    { id: 2, build: {}, is_default: false },
    { id: 3, build: {}, is_default: true },
  ];
  test.each([
    ['a valid choice stays', engines, 2, 2],
    ['nothing chosen takes the default with a build', engines, null, 3],
    ['a choice without a build moves', engines, 1, 3],
    ['a vanished choice moves', engines, 9, 3],
    ['without a default, the first with a build', engines.map((e) => ({ ...e, is_default: false })), null, 2],
    ['no build at all', [{ id: 1, build: null }], 1, null],
    ['no list yet', undefined, null, null],
  ])('%s', (_name, list, current, chosen) => {
    expect(keepEngineChoice(list, current)).toBe(chosen);
  });
});

describe('stored objects', () => {
  const objects = [
    stored('a-1', 'a', { retained_by: ['pin', 'active_host', 'custom_reason'] }),
    stored('a-2', 'a', { current: false }),
    stored('b-1', 'b'),
    stored('s-1', 's', { kind: 'sample' }),
    stored('s-0', 's0', { kind: 'sample', current: false }),
    stored('t-1', 't', { kind: 'template' }),
  ];

  test('protections read by their shown names, another by its own', () => {
    expect(protectionLine(objects[0].retained_by)).toBe('Protected by Pinned, Running Engine, custom_reason.');
    expect(protectionLine([])).toBe(null);
  });

  test('a package with any protected copy cannot be reviewed for removal', () => {
    expect(canReviewRemoval(objects, 'a')).toBe(false);
    expect(canReviewRemoval(objects, 'b')).toBe(true);
  });

  test('the plugin form lists plugins only, the full form everything', () => {
    expect(objectsOfForm(objects, true).map((o) => o.object)).toEqual(['a-1', 'a-2', 'b-1']);
    expect(objectsOfForm(objects, false)).toHaveLength(6);
    expect(objectOption(objects[1])).toBe('Package a 1.0.0 · superseded copy');
    expect(objectOption(objects[2])).toBe('Package b 1.0.0');
  });

  test('installed references are the current objects of the library', () => {
    expect(storedReferences(objects, 'sample')).toEqual([
      { digest: 's', id: 'pkg.s', name: 'Package s', version: '1.0.0', installed: true, incompatibility: null,
        required_components: [], archive_bytes: null },
    ]);
    expect(storedReferences(objects, 'template').map((r) => r.digest)).toEqual(['t']);
    const references = [...storedReferences(objects, 'sample'), { name: 'Space Demo', id: 'com.example.space' }];
    expect(filterReferences(references, ' SPACE ').map((r) => r.id)).toEqual(['com.example.space']);
    expect(filterReferences(references, 'demo com.example')).toHaveLength(1);
  });
});
