// @vitest-environment jsdom
// One press, one action: the later clicks of a multiple click (the platform's
// count above 1) reach no action control, a key held down or pressed again while
// its action runs starts nothing, the pressed control is busy from its press until
// its answer, and boxes, disclosures and text fields keep what the platform does.
// No answer waits for anything: what an action's end removes keeps its place on
// the page instead.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { App } from '../../src/App.jsx';
import { busyUntil, DOUBLE_CLICK_MS, guardClicks } from '../../src/clicks.js';
import { UNREGISTERED } from '../../src/pages/Engine.jsx';
import { container, deferred, localEngine, mountPerTest, render, scriptBridge, sent, settle, shellAnswers } from './page.js';

mountPerTest({ settleTurns: 2 });

// A person's click at (x, y): the press, the release and the click, `detail`
// counting the clicks of a run as the platform does. What each dispatch returned
// (false: taken away).
function press(element, x, y, detail = 1) {
  const at = { bubbles: true, cancelable: true, clientX: x, clientY: y, detail };
  const down = element.dispatchEvent(new MouseEvent('mousedown', at));
  const up = element.dispatchEvent(new MouseEvent('mouseup', at));
  const clicked = element.dispatchEvent(new MouseEvent('click', at));
  return { down, up, clicked };
}

const TAKEN = { down: false, up: false, clicked: false };
const PASSED = { down: true, up: true, clicked: true };

// A key pressed on `element` (its keydown), `repeat` when held down.
const key = (element, name, repeat = false) =>
  element.dispatchEvent(new KeyboardEvent('keydown', { key: name, repeat, bubbles: true, cancelable: true }));

describe('the click guard', () => {
  let stop;
  let counted;
  const count = (event) => counted.push(event.target.id || event.target.tagName);
  const control = (html) => {
    const box = document.createElement('div');
    box.innerHTML = html;
    document.body.append(box);
    return box;
  };
  beforeEach(() => {
    stop = guardClicks(document);
    counted = [];
    document.body.addEventListener('click', count);
  });
  afterEach(() => {
    stop();
    document.body.removeEventListener('click', count);
    document.body.replaceChildren();
  });

  test('the later clicks of a burst start nothing wherever they land; the next gesture acts', () => {
    vi.useFakeTimers();
    const box = control('<button id="first">Unregister</button>');
    // A burst of four, counted 1 to 4, as slow as the user's double-click time
    // lets it be: the count is the platform's, not a time of the page's.
    press(box.firstChild, 40, 20, 1);
    vi.advanceTimersByTime(300);
    expect(press(box.firstChild, 41, 20, 2)).toEqual(TAKEN);
    // What took the button's place gets none of them either.
    box.innerHTML = '<button id="next">Unregister</button><label id="field">Engine<select id="choice"></select></label>';
    vi.advanceTimersByTime(300);
    expect(press(box.firstChild, 40, 21, 3)).toEqual(TAKEN);
    vi.advanceTimersByTime(300);
    expect(press(box.querySelector('#choice'), 40, 21, 4)).toEqual(TAKEN);
    expect(counted).toEqual(['first']);
    // The first click of the next gesture is a click.
    vi.advanceTimersByTime(300);
    press(box.firstChild, 40, 20, 1);
    expect(counted).toEqual(['first', 'next']);
    // A click the platform counts 1 begins a gesture, however soon after the last
    // and wherever: the user's own double-click time and distance are the
    // platform's to apply, not the page's.
    vi.advanceTimersByTime(200);
    expect(press(box.firstChild, 41, 21, 1)).toEqual(PASSED);
    expect(counted).toEqual(['first', 'next', 'next']);
    vi.advanceTimersByTime(DOUBLE_CLICK_MS);
    // And a double click begun elsewhere still stops at the buttons.
    expect(press(box.querySelector('#field'), 100, 20, 1)).toEqual(PASSED);
    expect(press(box.firstChild, 100, 20, 2)).toEqual(TAKEN);
  });

  test('boxes, disclosures and text fields keep their own double clicks', () => {
    const box = control(
      '<label id="permit"><input type="checkbox" id="tick"> Permit</label>' +
        '<details><summary id="more">Profile packages</summary><p>acme</p></details><input id="text">',
    );
    vi.useFakeTimers();
    const tick = box.querySelector('#tick');
    // Ticked, then ticked back 0.2 s later: the platform counts 2.
    press(box.querySelector('#permit'), 10, 10, 1);
    expect(tick.checked).toBe(true);
    vi.advanceTimersByTime(200);
    expect(press(box.querySelector('#permit'), 10, 10, 2)).toEqual(PASSED);
    expect(tick.checked).toBe(false);
    const summary = box.querySelector('#more');
    expect(press(summary, 10, 40, 1)).toEqual(PASSED);
    vi.advanceTimersByTime(200);
    expect(press(summary, 10, 40, 2)).toEqual(PASSED);
    // A double click into a text field selects a word: its second press counts.
    const text = box.querySelector('#text');
    press(text, 60, 10, 1);
    vi.advanceTimersByTime(200);
    expect(press(text, 60, 10, 2)).toEqual(PASSED);
    expect(press(text, 60, 10, 3)).toEqual(PASSED);
  });

  test('a dblclick never reaches the page', () => {
    const box = control('<button id="open">Open Editor</button>');
    const heard = vi.fn();
    box.addEventListener('dblclick', heard);
    box.firstChild.dispatchEvent(new MouseEvent('dblclick', { bubbles: true, cancelable: true, detail: 2 }));
    expect(heard).not.toHaveBeenCalled();
  });

  test('a busy control, or one shown disabled, starts nothing from a click or a key; a key held down repeats nothing', async () => {
    const box = control('<button id="save">Verify and save</button><button id="other" aria-disabled="true">Clear</button>');
    const save = box.querySelector('#save');
    const answer = deferred();
    busyUntil(save, answer.promise);
    expect(save.hasAttribute('data-busy')).toBe(true);
    // A click of a new gesture, Enter again, the keyboard's click (`detail` 0).
    expect(press(save, 10, 10, 1)).toEqual({ down: true, up: true, clicked: false });
    expect(key(save, 'Enter')).toBe(false);
    save.click();
    box.querySelector('#other').click();
    expect(counted).toEqual([]);
    answer.resolve();
    await answer.promise;
    expect(save.hasAttribute('data-busy')).toBe(false);
    expect(key(save, 'Enter')).toBe(true);
    save.click();
    expect(counted).toEqual(['save']);
    // Held down, Enter repeats its keydown: the first activates, the others not,
    // on a button as in a field that submits its form.
    expect(key(save, 'Enter', true)).toBe(false);
    expect(key(save, ' ', true)).toBe(false);
    const field = control('<form><input id="path"></form>').querySelector('#path');
    expect(key(field, 'Enter')).toBe(true);
    expect(key(field, 'Enter', true)).toBe(false);
    expect(key(field, ' ', true)).toBe(true);
  });

  test('a key pressed again on a control within a double click time starts nothing; later it acts', () => {
    vi.useFakeTimers();
    const box = control('<button id="unfavorite">Unfavorite</button><button id="other">Favorite</button>');
    const unfavorite = box.querySelector('#unfavorite');
    expect(key(unfavorite, 'Enter')).toBe(true);
    // Its action has long answered: the second press is the keyboard's double press.
    vi.advanceTimersByTime(150);
    expect(key(unfavorite, 'Enter')).toBe(false);
    expect(key(unfavorite, ' ')).toBe(false);
    expect(unfavorite.dispatchEvent(new KeyboardEvent('keyup', { key: ' ', bubbles: true, cancelable: true }))).toBe(false);
    // Another control is another press.
    expect(key(box.querySelector('#other'), 'Enter')).toBe(true);
    vi.advanceTimersByTime(DOUBLE_CLICK_MS);
    expect(key(unfavorite, 'Enter')).toBe(true);
  });
});

describe('clicks on the page', () => {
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
  const card = (id) => container.querySelector(`[aria-label="Engine #${id}"]`);
  const cardButton = (id, name) => [...(card(id)?.querySelectorAll('button') ?? [])].find((node) => node.textContent === name);
  const open = async (page) => {
    await render(<App />);
    await act(async () => [...container.querySelectorAll('nav button')].find((b) => b.textContent === page).click());
    await settle(3);
  };

  test("an answer reaches the page as soon as it comes, and the card's place stays a moment", async () => {
    vi.useFakeTimers();
    answers.engine_list = () => [localEngine(1, true), localEngine(2, false), localEngine(3, false)];
    await open('Engine');
    answers.engine_unregister = () => null;
    answers.engine_list = () => [localEngine(1, true), localEngine(3, false)];
    await act(async () => press(cardButton(2, 'Unregister'), 300, 200));
    // No timer has run: the answer and the list read after it are shown.
    await settle(3);
    expect(card(2)).toBeNull();
    const place = container.querySelector('.cards > .kept-place');
    expect(place?.textContent).toBe(UNREGISTERED);
    // It stands where the card stood, between the two left.
    expect([...container.querySelector('.cards').children].map((item) => item.getAttribute('aria-label') ?? item.textContent))
      .toEqual(['Engine #1', UNREGISTERED, 'Engine #3']);
    // The second click of the double click lands on it, and starts nothing.
    await act(async () => press(place, 300, 200, 2));
    await act(async () => vi.advanceTimersByTime(DOUBLE_CLICK_MS));
    expect(container.querySelector('.kept-place')).toBeNull();
    expect(sent(calls, 'engine_unregister')).toEqual([{ id: 2 }]);
  });

  test('the pointer leaving the kept place lets it go', async () => {
    answers.engine_unregister = () => null;
    await open('Engine');
    answers.engine_list = () => [localEngine(2, false)];
    await act(async () => press(cardButton(1, 'Unregister'), 300, 200));
    await settle(3);
    const place = container.querySelector('.kept-place');
    expect(place).not.toBeNull();
    await act(async () => place.dispatchEvent(new MouseEvent('mouseleave')));
    expect(container.querySelector('.kept-place')).toBeNull();
    expect(card(2)).not.toBeNull();
  });

  test("Unregister: one command for two clicks before the page is drawn busy; the pressed button keeps its focus", async () => {
    await open('Engine');
    const gone = deferred();
    answers.engine_unregister = () => gone.promise;
    const unregister = cardButton(1, 'Unregister');
    unregister.focus();
    await act(async () => {
      press(unregister, 300, 200, 1);
      // A new gesture on the same button, before React has drawn it.
      press(unregister, 300, 200, 1);
    });
    // And Enter on it while its action runs.
    await act(async () => {
      key(unregister, 'Enter');
      unregister.click();
    });
    expect(sent(calls, 'engine_unregister')).toEqual([{ id: 1 }]);
    // Drawn busy without being disabled, which would take its focus away.
    expect(unregister.disabled).toBe(false);
    expect(unregister.hasAttribute('data-busy')).toBe(true);
    expect(document.activeElement).toBe(unregister);
    await act(async () => gone.resolve(null));
  });

  test('a second action on another card acts while the first runs', async () => {
    answers.engine_list = () => [
      localEngine(1, true),
      { ...localEngine(2, false), build: { configuration: 'shipping', source_version: '5.4.0', tools: ['editor'] } },
    ];
    await open('Engine');
    const defaulted = deferred();
    answers.engine_default = () => defaulted.promise;
    answers.engine_launch = () => ({ id: 7, tool: 'editor', state: 'running', pid: 70, exit_code: null, error: null, log: '/l' });
    await act(async () => press(cardButton(2, 'Set default'), 300, 400));
    await act(async () => press(cardButton(2, 'Launch Editor'), 200, 400));
    expect(sent(calls, 'engine_launch')).toEqual([{ id: 2, tool: 'editor', project: null }]);
    await act(async () => defaulted.resolve(null));
    await settle(3);
    expect(sent(calls, 'engine_default')).toEqual([{ id: 2 }]);
  });

  const project = (id, name) => ({
    id, manifest_path: `/work/${name}/qelProject`, name, engine_version: '5.4.0', installation_id: null,
    favorite: false, last_launched: null, diagnostic: null, manifest: { id, name, engine_version: '5.4.0' },
  });

  test('Remove from list: the card goes at once and its room stays where it stood a moment', async () => {
    vi.useFakeTimers();
    answers.project_list = () => [project('a', 'Alpha'), project('b', 'Beta'), project('c', 'Gamma')];
    await open('Projects');
    answers.project_forget = () => null;
    answers.project_list = () => [project('a', 'Alpha'), project('c', 'Gamma')];
    const remove = [...container.querySelector('[aria-label="Beta"]').querySelectorAll('button')].find(
      (node) => node.textContent === 'Remove from list',
    );
    await act(async () => press(remove, 500, 300));
    await settle(3);
    expect(container.querySelector('[aria-label="Beta"]')).toBeNull();
    const cards = () =>
      [...container.querySelector('[aria-labelledby="projects-heading"]').children]
        .filter((node) => node.matches('article, .kept-place'))
        .map((node) => node.getAttribute('aria-label') ?? 'kept');
    expect(cards()).toEqual(['Alpha', 'kept', 'Gamma']);
    await act(async () => vi.advanceTimersByTime(DOUBLE_CLICK_MS));
    expect(cards()).toEqual(['Alpha', 'Gamma']);
    expect(sent(calls, 'project_forget')).toEqual([{ id: 'b' }]);
  });

  test('Favorite on one project, then on another while the first runs: both toggle', async () => {
    answers.project_list = () => [project('a', 'Alpha'), project('b', 'Beta')];
    const first = deferred();
    answers.project_favorite = ({ id }) => (id === 'a' ? first.promise : null);
    await open('Projects');
    const favorite = (name) =>
      [...container.querySelector(`[aria-label="${name}"]`).querySelectorAll('button')].find(
        (node) => node.textContent === 'Favorite',
      );
    await act(async () => press(favorite('Alpha'), 400, 300));
    await act(async () => press(favorite('Beta'), 400, 529));
    expect(sent(calls, 'project_favorite')).toEqual([
      { id: 'a', favorite: true },
      { id: 'b', favorite: true },
    ]);
    await act(async () => first.resolve(null));
  });
});
