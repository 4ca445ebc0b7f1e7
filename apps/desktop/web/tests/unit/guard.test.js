import { expect, test } from 'vitest';
import { PollGuard } from '../../src/guard.js';

test('only the reply to the latest poll counts', () => {
  const guard = new PollGuard();
  const first = guard.beginPoll();
  const second = guard.beginPoll();
  expect(guard.accepts(first)).toBe(false);
  expect(guard.accepts(second)).toBe(true);
});

test('polls are skipped during actions and earlier polls are dropped by them', () => {
  const guard = new PollGuard();
  const before = guard.beginPoll();
  // Two actions overlap: polling waits for the last of them.
  guard.beginAction();
  guard.beginAction();
  expect(guard.beginPoll()).toBeNull();
  expect(guard.accepts(before)).toBe(false);
  guard.endAction();
  expect(guard.actionInFlight).toBe(true);
  expect(guard.beginPoll()).toBeNull();
  guard.endAction();
  // A poll that was on its way before the action still does not count after it.
  expect(guard.accepts(before)).toBe(false);
  const after = guard.beginPoll();
  expect(guard.accepts(after)).toBe(true);
});

test('nothing counts once the component is gone, and polling resumes when it is shown again', () => {
  const guard = new PollGuard();
  const ticket = guard.beginPoll();
  guard.hide();
  expect(guard.accepts(ticket)).toBe(false);
  expect(guard.beginPoll()).toBeNull();
  guard.show();
  expect(guard.accepts(ticket)).toBe(false);
  expect(guard.accepts(guard.beginPoll())).toBe(true);
});

test('a skipped poll is never accepted', () => {
  const guard = new PollGuard();
  guard.beginAction();
  const skipped = guard.beginPoll();
  guard.endAction();
  expect(guard.accepts(skipped)).toBe(false);
});
