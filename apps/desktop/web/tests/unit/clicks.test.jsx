// @vitest-environment jsdom
// A double click does what one click does: the second press and click of a
// double click reach no control, the same one or one that took its place, and a
// command's answer waits out a double click's time, so that what it changes moves
// nothing under the pointer before then.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { App } from '../../src/App.jsx';
import { DOUBLE_CLICK_MS, guardClicks, heldPastClick } from '../../src/clicks.js';
import { container, deferred, localEngine, mountPerTest, render, scriptBridge, sent, settle, shellAnswers } from './page.js';

mountPerTest({ settleTurns: 2 });

// A person's click at (x, y): the press, then the click, `detail` counting the
// clicks of a run as a browser does.
function press(element, x, y, detail = 1) {
  const at = { bubbles: true, cancelable: true, clientX: x, clientY: y, detail };
  const down = element.dispatchEvent(new MouseEvent('mousedown', at));
  const clicked = element.dispatchEvent(new MouseEvent('click', at));
  return { down, clicked };
}

describe('the click guard', () => {
  let stop;
  let counted;
  const control = (html) => {
    const box = document.createElement('div');
    box.innerHTML = html;
    document.body.append(box);
    return box;
  };
  beforeEach(() => {
    vi.useFakeTimers();
    stop = guardClicks(document);
    counted = [];
    document.body.addEventListener('click', (event) => counted.push(event.target.id || event.target.tagName));
  });
  afterEach(() => {
    stop();
    document.body.replaceChildren();
  });

  test('the second click of a double click reaches neither the same control nor one that took its place', () => {
    const box = control('<button id="first">Unregister</button>');
    press(box.firstChild, 40, 20);
    vi.advanceTimersByTime(200);
    expect(press(box.firstChild, 41, 20, 2)).toEqual({ down: false, clicked: false });
    box.innerHTML = '<button id="next">Unregister</button>';
    vi.advanceTimersByTime(100);
    expect(press(box.firstChild, 40, 21, 3)).toEqual({ down: false, clicked: false });
    expect(counted).toEqual(['first']);
    // A double click's time later, or elsewhere, a click is a click again.
    vi.advanceTimersByTime(DOUBLE_CLICK_MS - 300);
    press(box.firstChild, 40, 20);
    const other = control('<button id="other">Favorite</button>');
    vi.advanceTimersByTime(100);
    press(other.firstChild, 200, 20);
    expect(counted).toEqual(['first', 'next', 'other']);
  });

  test('a double click on a box ticks it once; a label hands its click on; keys and text fields are no double click', () => {
    const box = control('<label id="permit"><input type="checkbox" id="tick"> Permit</label><input id="text">');
    const tick = box.querySelector('#tick');
    press(box.firstChild, 10, 10);
    expect(tick.checked).toBe(true);
    vi.advanceTimersByTime(200);
    press(box.firstChild, 10, 10, 2);
    expect(tick.checked).toBe(true);
    // Enter or Space on a focused control, and a script's click, carry no count.
    tick.click();
    expect(tick.checked).toBe(false);
    // A double click into a text field selects a word: its second press counts.
    vi.advanceTimersByTime(DOUBLE_CLICK_MS);
    const text = box.querySelector('#text');
    press(text, 60, 10);
    vi.advanceTimersByTime(200);
    expect(press(text, 60, 10, 2)).toEqual({ down: true, clicked: true });
  });

  test("the release of a double click's second press reaches nothing that took the control's place", () => {
    const box = control('<button id="first">Project readiness</button>');
    const released = [];
    document.body.addEventListener('mouseup', (event) => released.push(event.target.id || event.target.tagName));
    const release = (element, detail) =>
      element.dispatchEvent(new MouseEvent('mouseup', { bubbles: true, cancelable: true, clientX: 40, clientY: 20, detail }));
    press(box.firstChild, 40, 20);
    release(box.firstChild, 1);
    // The page opened by the click has a field's label where the button was.
    box.innerHTML = '<label id="field">Engine installation<select></select></label>';
    vi.advanceTimersByTime(200);
    press(box.firstChild, 40, 20, 2);
    expect(release(box.firstChild, 2)).toBe(false);
    expect(released).toEqual(['first']);
  });

  test('a dblclick never reaches the page', () => {
    const box = control('<button id="open">Open Editor</button>');
    const heard = vi.fn();
    box.addEventListener('dblclick', heard);
    box.firstChild.dispatchEvent(new MouseEvent('dblclick', { bubbles: true, cancelable: true, detail: 2 }));
    expect(heard).not.toHaveBeenCalled();
  });

  test("a command's answer, fulfilled or rejected, comes no earlier than a double click's time after the click", async () => {
    const box = control('<button id="resolve">Resolve installation plan</button>');
    const call = heldPastClick((value) => (value === 'fail' ? Promise.reject(value) : Promise.resolve(value)));
    const before = [];
    await call('before click').then((value) => before.push(value));
    expect(before).toEqual(['before click']);
    press(box.firstChild, 30, 30);
    const answered = [];
    call('plan').then((value) => answered.push(value));
    call('fail').catch((value) => answered.push(value));
    await vi.advanceTimersByTimeAsync(DOUBLE_CLICK_MS - 1);
    expect(answered).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(answered).toEqual(['plan', 'fail']);
  });

  // A status read before an action's answer that came after it would list the
  // action as running again; a later click holds both.
  test('held answers reach the page in the order they came', async () => {
    const box = control('<button id="install">Install selected components</button><button id="refresh">Refresh</button>');
    const call = heldPastClick((value) => Promise.resolve(value));
    const answered = [];
    press(box.firstChild, 30, 30);
    call('status').then((value) => answered.push(value));
    await vi.advanceTimersByTimeAsync(200);
    press(box.lastChild, 300, 30);
    await vi.advanceTimersByTimeAsync(100);
    call('install').then((value) => answered.push(value));
    await vi.advanceTimersByTimeAsync(2 * DOUBLE_CLICK_MS);
    expect(answered).toEqual(['status', 'install']);
  });
});

describe('a double click on the page', () => {
  const engine = localEngine;
  let answers;
  let calls;
  beforeEach(() => {
    vi.stubGlobal('scrollTo', () => {});
    sessionStorage.clear();
    answers = shellAnswers();
    calls = scriptBridge(answers);
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    sessionStorage.clear();
  });
  const unregister = (id) =>
    [...container.querySelector(`[aria-label="Engine #${id}"]`).querySelectorAll('button')].find(
      (node) => node.textContent === 'Unregister',
    );

  // The Unregister under the pointer: the card's own while it stands, else the
  // one that took its place.
  const underPointer = () => unregister(1) ?? unregister(2);
  const openEngine = async () => {
    await render(<App />);
    await act(async () => [...container.querySelectorAll('nav button')].find((b) => b.textContent === 'Engine').click());
    await settle(3);
    await vi.advanceTimersByTimeAsync(DOUBLE_CLICK_MS);
    await settle(3);
  };

  test('Unregister: one command for two clicks before the page is drawn busy', async () => {
    vi.useFakeTimers();
    await openEngine();
    const gone = deferred();
    answers.engine_unregister = () => gone.promise;
    await act(async () => {
      press(unregister(1), 300, 200);
      vi.advanceTimersByTime(200);
      press(unregister(1), 300, 200, 2);
    });
    expect(sent(calls, 'engine_unregister')).toEqual([{ id: 1 }]);
    await act(async () => gone.resolve(null));
  });

  test('Unregister answered at once: the second click 0.2 s later unregisters no other engine', async () => {
    vi.useFakeTimers();
    await openEngine();
    answers.engine_unregister = () => null;
    answers.engine_list = () => [engine(2, true)];
    await act(async () => press(unregister(1), 300, 200));
    await vi.advanceTimersByTimeAsync(200);
    await settle(3);
    await act(async () => {
      press(underPointer(), 300, 200, 2);
    });
    await vi.advanceTimersByTimeAsync(DOUBLE_CLICK_MS);
    await settle(3);
    expect(container.querySelector('[aria-label="Engine #1"]')).toBeNull();
    expect(sent(calls, 'engine_unregister')).toEqual([{ id: 1 }]);
  });

  test('an action ended before the second click has its answer shown only once the double click is over', async () => {
    vi.useFakeTimers();
    await render(<App />);
    await act(async () => [...container.querySelectorAll('nav button')].find((b) => b.textContent === 'Engine').click());
    await settle(3);
    await vi.advanceTimersByTimeAsync(DOUBLE_CLICK_MS);
    answers.engine_unregister = () => null;
    answers.engine_list = () => [engine(2, true)];
    await act(async () => press(unregister(1), 300, 200));
    await vi.advanceTimersByTimeAsync(200);
    await settle(3);
    // Answered at once by the native side, it is held: the card stays under the pointer.
    expect(unregister(1)).toBeDefined();
    await act(async () => {
      press(unregister(1), 300, 200, 2);
    });
    await vi.advanceTimersByTimeAsync(DOUBLE_CLICK_MS);
    await settle(3);
    expect(container.querySelector('[aria-label="Engine #1"]')).toBeNull();
    expect(sent(calls, 'engine_unregister')).toEqual([{ id: 1 }]);
  });
});
