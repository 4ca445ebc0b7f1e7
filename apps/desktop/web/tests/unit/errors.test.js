import { describe, expect, test } from 'vitest';
import { formatError, GUIDANCE, guidanceOf } from '../../src/errors.js';

describe('formatError', () => {
  test.each([
    ['a classified code gets its guidance', { code: 'busy', message: 'Resource is locked' },
      '[busy] Resource is locked Finish competing operations and retry.'],
    ['the interface words trust its own way', { code: 'trust', message: 'root expired' },
      '[trust] root expired Verify publisher trust and current signed metadata. Do not bypass verification.'],
    ['a module code has no guidance', { code: 'lifecycle', message: 'Quit blocked while Launcher operations are active' },
      '[lifecycle] Quit blocked while Launcher operations are active'],
    ['an unknown code has no guidance', { code: 'launcher_update', message: 'No endpoint' }, '[launcher_update] No endpoint'],
    ['a prototype member name is no code of the table', { code: 'constructor', message: 'x' }, '[constructor] x'],
    ['a code in another case is not one of the table', { code: 'Busy', message: 'x' }, '[Busy] x'],
    ['a message without a code is shown alone', { message: 'plain failure' }, 'plain failure'],
    ['a code that is not text is ignored', { code: 7, message: 'numbered' }, 'numbered'],
    ['a plain-text rejection is its text', 'Command engine_lsit not found', 'Command engine_lsit not found'],
    ['an object without a message is shown as JSON', { code: 'busy' }, '{"code":"busy"}'],
    ['null is shown as text', null, 'null'],
    ['a number is shown as text', 42, '42'],
    ['a thrown Error shows its message', new Error('postMessage failed'), 'postMessage failed'],
  ])('%s', (_name, value, expected) => {
    expect(formatError(value)).toBe(expected);
  });

  test('every one of the 13 codes has guidance, in the classification order', () => {
    expect(Object.keys(GUIDANCE)).toEqual([
      'invalid_input', 'not_found', 'permission_denied', 'busy', 'cancelled', 'io', 'storage',
      'metadata', 'trust', 'integrity', 'recovery_required', 'blocked', 'internal',
    ]);
    for (const [code, guidance] of Object.entries(GUIDANCE)) {
      expect(formatError({ code, message: 'm' })).toBe(`[${code}] m ${guidance}`);
    }
  });
});

// The interface's own guidance, word for word. Five of them ("cancelled",
// "trust", "recovery_required", "blocked", "internal") are worded differently
// from the classification's guidance of support reports; the interface keeps
// its own.
describe('the interface guidance table', () => {
  test.each([
    ['invalid_input', 'Review the input and operation requirements.'],
    ['not_found', 'Check that the selected item still exists.'],
    ['permission_denied', 'Check access permissions for the selected operation.'],
    ['busy', 'Finish competing operations and retry.'],
    ['cancelled', 'Review the operation state before retrying.'],
    ['io', 'Check local storage, access and available space.'],
    ['storage', 'Check the Launcher database and local storage.'],
    ['metadata', 'Review the release or persisted metadata.'],
    ['trust', 'Verify publisher trust and current signed metadata. Do not bypass verification.'],
    ['integrity', 'Verify the selected files or obtain a clean authenticated copy.'],
    ['recovery_required', 'Use installation recovery before retrying.'],
    ['blocked', 'Resolve the reported constraint before retrying.'],
    ['internal', 'Review local diagnostics if the failure persists.'],
  ])('%s', (code, guidance) => {
    expect(GUIDANCE[code]).toBe(guidance);
  });

  test.each(['lifecycle', 'platform', 'distribution', 'launcher_update'])('the module code %s has none', (code) => {
    expect(Object.hasOwn(GUIDANCE, code)).toBe(false);
  });
});

describe('guidanceOf', () => {
  test.each([
    ['a line with its guidance', { code: 'metadata', message: 'no provisioned production trust anchor' },
      { failure: '[metadata] no provisioned production trust anchor', guidance: GUIDANCE.metadata }],
    ['a module code', { code: 'lifecycle', message: 'Quit blocked' }, { failure: '[lifecycle] Quit blocked', guidance: null }],
    ['a plain text', 'connection refused', { failure: 'connection refused', guidance: null }],
  ])('%s', (_case, failure, parts) => {
    expect(guidanceOf(formatError(failure))).toEqual(parts);
  });

  test("a message that only ends like another code's guidance keeps it", () => {
    const line = `[io] ${GUIDANCE.busy}`;
    expect(guidanceOf(line)).toEqual({ failure: line, guidance: null });
  });
});
