// @vitest-environment jsdom
// The activation panel against a scripted inbox: a link that named nothing is
// answered by a notice that acknowledges it at once and goes by itself or on
// Dismiss, without holding up the requests behind it.
import { act } from 'react';
import { describe, expect, test, vi } from 'vitest';
import { Activation, NOTICE_MS } from '../../src/Activation.jsx';
import { click, container, mountPerTest, render, scriptBridge, sent, settle } from './page.js';

mountPerTest({ settleTurns: 3 });

// An inbox of `items`, oldest first, answering the two commands as the shell does.
function inbox(items) {
  const queue = [...items];
  return scriptBridge({
    activation_next: () => queue[0] ?? null,
    activation_acknowledge: ({ id }) => {
      if (queue[0]?.id !== id) return false;
      queue.shift();
      return true;
    },
  });
}

const refused = (id, link) => ({ id, destination: { kind: 'unrecognised', link } });
const notice = () => container.querySelector('[aria-label="Link not recognised"]');
const panel = () => container.querySelector('[aria-label="External activation"]');

describe('a link that named nothing', () => {
  test('is acknowledged at once and shown as a notice that goes by itself; the next request shows beside it', async () => {
    vi.useFakeTimers();
    const onOpen = vi.fn();
    const calls = inbox([
      refused(1, 'qel://engine\\u{202e}/gnp.exe'),
      { id: 2, destination: { kind: 'workspace', page: 'Engine' } },
    ]);
    await render(<Activation onOpen={onOpen} />);
    expect(notice().textContent).toBe('Link not recognised: qel://engine\\u{202e}/gnp.exe' + 'Dismiss');
    expect(notice().querySelector('[role=status]').textContent).toBe('Link not recognised: qel://engine\\u{202e}/gnp.exe');
    expect(sent(calls, 'activation_acknowledge')).toEqual([{ id: 1 }]);
    expect(panel()).toBeNull();

    // The next poll brings the request behind it, while the notice stays.
    await act(async () => vi.advanceTimersByTime(1000));
    await settle();
    expect(panel().querySelector('h2').textContent).toBe('Workspace navigation request');
    expect(notice()).not.toBeNull();
    await act(async () => vi.advanceTimersByTime(NOTICE_MS - 1000));
    await settle();
    expect(notice()).toBeNull();
    expect(panel()).not.toBeNull();
    expect(sent(calls, 'activation_acknowledge')).toEqual([{ id: 1 }]);
    expect(onOpen).not.toHaveBeenCalled();
  });

  test('Dismiss takes the notice away; a later one is shown afresh for its full time', async () => {
    vi.useFakeTimers();
    const items = [refused(1, 'qel://nowhere')];
    const calls = inbox(items);
    await render(<Activation onOpen={() => {}} />);
    await click('Dismiss', notice());
    expect(notice()).toBeNull();
    expect(sent(calls, 'activation_acknowledge')).toEqual([{ id: 1 }]);

    await act(async () => vi.advanceTimersByTime(1000));
    await settle();
    expect(notice()).toBeNull();
    // Another launch with another refused link.
    items.length = 0;
    const later = inbox([refused(2, 'QEL://NOWHERE')]);
    await act(async () => vi.advanceTimersByTime(1000));
    await settle();
    expect(notice().querySelector('[role=status]').textContent).toBe('Link not recognised: QEL://NOWHERE');
    expect(sent(later, 'activation_acknowledge')).toEqual([{ id: 2 }]);
    await act(async () => vi.advanceTimersByTime(NOTICE_MS - 1));
    expect(notice()).not.toBeNull();
    await act(async () => vi.advanceTimersByTime(1));
    expect(notice()).toBeNull();
  });
});
