import { describe, expect, test } from 'vitest';
import {
  OFFICIAL_ORIGIN,
  canSaveRepository,
  editRepositoryForm,
  initialRepositoryForm,
  installFlowKey,
  repositoryPreferences,
} from '../../src/repositoryForm.js';

const savedLocal = {
  source: { kind: 'local', path: '/srv/mirror' },
  trusted_root: '/keys/root.json',
  channel: 'preview',
  root_identity: 'a'.repeat(64),
};

describe('repository form', () => {
  test.each([
    ['nothing saved', null, { kind: 'local', location: '', trustedRoot: '', channel: 'stable', confirmed: false }],
    ['a saved mirror', savedLocal,
      { kind: 'local', location: '/srv/mirror', trustedRoot: '/keys/root.json', channel: 'preview', confirmed: false }],
    ['a saved HTTPS repository',
      { source: { kind: 'https', url: 'https://mirror.example/qel/' }, trusted_root: '/r.json', channel: 'nightly' },
      { kind: 'https', location: 'https://mirror.example/qel/', trustedRoot: '/r.json', channel: 'nightly', confirmed: false }],
  ])('starts from %s', (_name, saved, form) => {
    expect(initialRepositoryForm(saved)).toEqual({ ...form, edited: false, rootTyped: false, justSaved: false });
  });

  const ticked = { kind: 'local', location: '/srv/mirror', trustedRoot: '/keys/root.json', channel: 'preview', confirmed: true };
  test.each([
    ['the source empties the location', { type: 'source', value: 'https' },
      { ...ticked, kind: 'https', location: '', confirmed: false }],
    ['a typed or chosen location', { type: 'location', value: '/srv/other' },
      { ...ticked, location: '/srv/other', confirmed: false }],
    ['a typed or chosen trust root', { type: 'trustedRoot', value: '/keys/new.json' },
      { ...ticked, trustedRoot: '/keys/new.json', confirmed: false }],
    ['the official endpoint', { type: 'official' },
      { kind: 'https', location: OFFICIAL_ORIGIN, trustedRoot: '', channel: 'stable', confirmed: false }],
    ['a save', { type: 'saved' }, { ...ticked, confirmed: false }],
    ['the channel keeps the box', { type: 'channel', value: 'candidate' }, { ...ticked, channel: 'candidate' }],
  ])('%s', (_name, edit, form) => {
    expect(editRepositoryForm(ticked, edit)).toMatchObject(form);
  });

  // What the form knows of the user's own input, after each edit of a form just
  // filled from the saved mirror: [edit, edited, rootTyped, justSaved].
  test.each([
    ['a typed location', { type: 'location', value: '/srv/other' }, true, false, false],
    ['a typed trust root', { type: 'trustedRoot', value: '/keys/new.json' }, true, true, false],
    ['the channel', { type: 'channel', value: 'nightly' }, true, false, false],
    ['the box alone', { type: 'confirmed', value: true }, false, false, false],
    ['a save', { type: 'saved' }, false, false, true],
  ])('%s marks the form', (_name, edit, edited, rootTyped, justSaved) => {
    const form = editRepositoryForm(initialRepositoryForm(savedLocal), edit);
    expect({ edited: form.edited, rootTyped: form.rootTyped, justSaved: form.justSaved }).toEqual({
      edited,
      rootTyped,
      justSaved,
    });
  });

  test("the official endpoint keeps a trust root the user typed, and empties the saved preference's", () => {
    const fromSaved = initialRepositoryForm(savedLocal);
    expect(editRepositoryForm(fromSaved, { type: 'official' }).trustedRoot).toBe('');
    const typed = editRepositoryForm(fromSaved, { type: 'trustedRoot', value: '/keys/official.json' });
    const official = editRepositoryForm(typed, { type: 'official' });
    expect(official).toMatchObject({ kind: 'https', location: OFFICIAL_ORIGIN, trustedRoot: '/keys/official.json' });
    expect(official.confirmed).toBe(false);
  });

  test('a save marks the form just saved until a field changes', () => {
    const saved = editRepositoryForm(
      editRepositoryForm(initialRepositoryForm(null), { type: 'location', value: '/srv/mirror' }),
      { type: 'saved' },
    );
    expect(saved).toMatchObject({ justSaved: true, edited: false, confirmed: false });
    expect(editRepositoryForm(saved, { type: 'confirmed', value: true }).justSaved).toBe(true);
    expect(editRepositoryForm(saved, { type: 'location', value: '/srv/other' })).toMatchObject({ justSaved: false, edited: true });
  });

  test('the official origin is an HTTPS base ending in a slash', () => {
    expect(OFFICIAL_ORIGIN).toMatch(/^https:\/\/[^/]+\/$/);
  });

  test.each([
    [{ ...ticked }, true],
    [{ ...ticked, confirmed: false }, false],
    [{ ...ticked, location: '   ' }, false],
    [{ ...ticked, trustedRoot: '\t' }, false],
  ])('saving needs the box, a location and a root: %o', (form, allowed) => {
    expect(canSaveRepository(form)).toBe(allowed);
  });

  test('what is sent: the trimmed location under its kind, the trimmed root and the channel', () => {
    expect(repositoryPreferences({ ...ticked, location: '  /srv/mirror/ ', trustedRoot: ' /keys/root.json\n' })).toEqual({
      source: { kind: 'local', path: '/srv/mirror/' },
      trusted_root: '/keys/root.json',
      channel: 'preview',
    });
    expect(repositoryPreferences({ ...ticked, kind: 'https', location: ' https://mirror.example/qel/ ' }).source).toEqual({
      kind: 'https',
      url: 'https://mirror.example/qel/',
    });
  });

  test('the install flow starts afresh when the root or the channel changes, or on a clear', () => {
    const key = installFlowKey(savedLocal);
    expect(installFlowKey({ ...savedLocal, trusted_root: '/elsewhere/root.json' })).toBe(key);
    expect(installFlowKey({ ...savedLocal, channel: 'stable' })).not.toBe(key);
    expect(installFlowKey({ ...savedLocal, root_identity: 'b'.repeat(64) })).not.toBe(key);
    expect(installFlowKey(null)).not.toBe(key);
  });
});
