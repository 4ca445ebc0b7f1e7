// @vitest-environment jsdom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { PollGuard } from '../../src/guard.js';
import { useState } from 'react';
import {
  Alert,
  BrowseButton,
  EngineSelector,
  holdPressed,
  Outcome,
  PackagePlanReview,
  StatusLine,
  TextInput,
  TYPING_PAUSE_MS,
  usePageAction,
} from '../../src/widgets.jsx';
import { container, deferred, enter, mountPerTest, render } from './page.js';

mountPerTest();

// The widget's only button.
const button = () => container.querySelector('button');

describe('BrowseButton', () => {
  test.each([
    ['a chosen path fills the field', 'trusted_root', undefined, { ok: '/keys/root.json' }, ['/keys/root.json'], []],
    ['a cancelled chooser changes nothing', 'engine_directory', 'Choose directory', { ok: null }, [], []],
    ['a failure goes to the page error', 'project_manifest', 'Choose manifest',
      { error: { code: 'platform', message: 'Select the extensionless file named qelProject' } },
      [], ['[platform] Select the extensionless file named qelProject']],
  ])('%s', async (_name, kind, label, answer, paths, errors) => {
    const chooser = deferred();
    const pick = vi.fn(() => chooser.promise);
    const onPath = vi.fn();
    const onError = vi.fn();
    await render(<BrowseButton kind={kind} pick={pick} label={label} onPath={onPath} onError={onError} />);
    const idle = label ?? 'Browse…';
    expect(button().textContent).toBe(idle);

    button().focus();
    await act(async () => button().click());
    expect(button().textContent).toBe('Selecting…');
    // Shown disabled while the chooser is open, with the focus kept on it; a
    // second activation opens no second chooser.
    expect(button().getAttribute('aria-disabled')).toBe('true');
    expect(document.activeElement).toBe(button());
    await act(async () => button().click());
    expect(pick.mock.calls).toEqual([[kind]]);

    await act(async () => chooser.resolve('error' in answer ? Promise.reject(answer.error) : answer.ok));
    expect(button().textContent).toBe(idle);
    expect(button().getAttribute('aria-disabled')).toBeNull();
    expect(button().disabled).toBe(false);
    expect(onPath.mock.calls.map((call) => call[0])).toEqual(paths);
    expect(onError.mock.calls.map((call) => call[0])).toEqual(errors);
  });
});

describe('TextInput', () => {
  // A page with one field whose text it keeps and shows below it, a render count,
  // and a button that puts a text of its own into the field.
  let renders;
  let heard;
  function Page({ initial = '' }) {
    const [text, setText] = useState(initial);
    renders += 1;
    return (
      <>
        <TextInput
          aria-label="Field"
          value={text}
          onChange={(typed) => {
            heard.push(typed);
            setText(typed);
          }}
        />
        <output>{text}</output>
        <button type="button" onClick={() => setText('/from/a/chooser')}>
          Choose
        </button>
      </>
    );
  }
  beforeEach(() => {
    vi.useFakeTimers();
    renders = 0;
    heard = [];
  });
  const field = () => container.querySelector('input');
  const shown = () => container.querySelector('output').textContent;
  // One key typed at the end of the field: the browser's value, then its input event.
  const key = (character) =>
    act(() => {
      field().value += character;
      field().dispatchEvent(new Event('input', { bubbles: true }));
    });

  test('a run of keys: the page hears the first at once, then the whole text once typing stops', async () => {
    await render(<Page />);
    for (const character of '/srv/mirror') await key(character);
    expect(field().value).toBe('/srv/mirror');
    expect(heard).toEqual(['/']);
    expect(shown()).toBe('/');
    await act(async () => vi.advanceTimersByTime(TYPING_PAUSE_MS - 1));
    expect(heard).toEqual(['/']);
    await act(async () => vi.advanceTimersByTime(1));
    expect(heard).toEqual(['/', '/srv/mirror']);
    expect(shown()).toBe('/srv/mirror');
    expect(renders).toBe(3);
    // After the pause, the next key is heard at once again.
    await key('s');
    expect(heard.at(-1)).toBe('/srv/mirrors');
  });

  test.each([
    ['the field is left', () => field().dispatchEvent(new FocusEvent('blur'))],
    ['Enter is pressed', () => field().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))],
    ['its change is committed', () => field().dispatchEvent(new Event('change', { bubbles: true }))],
  ])('what was typed is heard at once when %s', async (_name, commit) => {
    await render(<Page />);
    for (const character of 'abc') await key(character);
    await act(async () => commit());
    expect(heard).toEqual(['a', 'abc']);
    expect(shown()).toBe('abc');
    // Nothing more comes when the pause ends.
    await act(async () => vi.advanceTimersByTime(TYPING_PAUSE_MS));
    expect(heard).toEqual(['a', 'abc']);
  });

  test("the page's own text replaces the field's; a render with the same text keeps what is typed", async () => {
    await render(<Page initial="/saved" />);
    expect(field().value).toBe('/saved');
    await key('/');
    await key('x');
    // The page renders again (as on a poll) while the last key is not yet heard.
    await render(<Page initial="/saved" />);
    expect(field().value).toBe('/saved/x');
    await act(async () => container.querySelector('button').click());
    expect(field().value).toBe('/from/a/chooser');
    // The key still waiting for the pause does not bring the typed text back.
    await act(async () => vi.advanceTimersByTime(TYPING_PAUSE_MS));
    expect(field().value).toBe('/from/a/chooser');
    expect(shown()).toBe('/from/a/chooser');
    expect(heard).toEqual(['/saved/']);
  });
});

describe('busy and status line', () => {
  let page;
  function Page() {
    page = usePageAction();
    return <StatusLine busy={page.busy} error={page.error} status={page.status} />;
  }

  test('"Working…" while any action runs, then its status or its formatted failure', async () => {
    await render(<Page />);
    expect(container.textContent).toBe('');
    // A second action while the first runs is no fault: it runs, and the page
    // shows "Working…" until the last of them has ended.
    const first = deferred();
    const second = deferred();
    const started = [];
    await act(async () => {
      page.run(() => first.promise);
      page.run(() => {
        started.push('second');
        return second.promise;
      });
    });
    expect(started).toEqual(['second']);
    expect(container.textContent).toBe('Working…');
    await act(async () => second.resolve('Default set.'));
    expect(container.textContent).toBe('Working…');
    await act(async () => first.resolve('Quota saved.'));
    expect(container.querySelector('[role=status]').textContent).toBe('Quota saved.');
    expect(container.querySelector('[role=alert]')).toBeNull();

    await act(async () =>
      page.run(async () => {
        throw { code: 'busy', message: 'Resource is locked' };
      }),
    );
    expect(container.querySelector('[role=alert]').textContent).toBe(
      '[busy] Resource is locked Finish competing operations and retry.',
    );
    expect(container.querySelector('[role=status]')).toBeNull();

    // The next action clears the previous failure before it runs.
    const third = deferred();
    await act(async () => {
      page.run(() => third.promise);
    });
    expect(container.querySelector('[role=alert]')).toBeNull();
    await act(async () => third.resolve());
    expect(container.textContent).toBe('');
  });
});

describe('the pressed control of an action', () => {
  let page;
  function Page({ onPress }) {
    page = usePageAction();
    return (
      <button type="button" onClick={() => onPress(page.run)}>
        Set default
      </button>
    );
  }

  test('is busy until every action its press started has answered; a later press starts nothing meanwhile', async () => {
    const first = deferred();
    const second = deferred();
    const started = [];
    // The handler's action, and one that an effect of the same dispatch starts.
    const onPress = (run) => {
      run(() => {
        started.push('first');
        return first.promise;
      });
      run(() => {
        started.push('second');
        return second.promise;
      });
    };
    await render(<Page onPress={onPress} />);
    await act(async () => button().click());
    expect(started).toEqual(['first', 'second']);
    expect(button().hasAttribute('data-busy')).toBe(true);
    await act(async () => button().click());
    expect(started).toEqual(['first', 'second']);
    await act(async () => first.resolve());
    expect(button().hasAttribute('data-busy')).toBe(true);
    await act(async () => second.resolve());
    expect(button().hasAttribute('data-busy')).toBe(false);
    await act(async () => button().click());
    expect(started).toEqual(['first', 'second', 'first', 'second']);
    await act(async () => {
      first.resolve();
      second.resolve();
    });
  });
});

describe('an outcome in view when it arrives', () => {
  afterEach(() => {
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
    delete Element.prototype.scrollIntoView;
  });

  // The window as a layout would have it: where each element stands in the
  // document (`at`, by class name), how far the window is scrolled, and the
  // observers of its size, which `resized` runs as a frame would.
  function windowLayout(at) {
    const layout = { offset: 0, observers: [] };
    layout.scroll = (y) => {
      layout.offset = y;
      vi.stubGlobal('scrollY', y);
    };
    layout.scroll(0);
    layout.scrolled = vi.fn((_x, y) => layout.scroll(layout.offset + y));
    vi.stubGlobal('scrollBy', layout.scrolled);
    vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function rect() {
      const top = (at[this.className] ?? 0) - layout.offset;
      return { top, bottom: top + 40, height: 40, left: 0, right: 100, width: 100 };
    });
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(changed) {
          this.changed = changed;
          layout.observers.push(this);
        }
        observe() {}
        disconnect() {
          this.gone = true;
        }
      },
    );
    layout.resized = () =>
      act(async () => layout.observers.filter((each) => !each.gone).forEach((each) => each.changed([])));
    layout.released = () => layout.observers.map((each) => each.gone === true);
    return layout;
  }

  test('the status or the failure of an action is brought into view, once per arrival; "Working…" is not', async () => {
    const shown = vi.fn();
    Element.prototype.scrollIntoView = shown;
    let page;
    let redraw;
    function Page() {
      page = usePageAction();
      redraw = useState(0)[1];
      return <StatusLine busy={page.busy} error={page.error} status={page.status} />;
    }
    await render(<Page />);
    const work = deferred();
    await act(async () => {
      page.run(() => work.promise);
    });
    expect(shown).not.toHaveBeenCalled();
    await act(async () => work.resolve('Quota saved.'));
    expect(shown.mock.contexts).toEqual([container.querySelector('[role=status]').parentElement]);
    expect(shown.mock.calls).toEqual([[{ block: 'nearest' }]]);
    await act(async () => redraw(1));
    expect(shown).toHaveBeenCalledTimes(1);

    // The same failure twice is two arrivals: each action clears the last one first.
    for (const round of [2, 3]) {
      const failing = deferred();
      await act(async () => {
        page.run(() => failing.promise);
      });
      await act(async () => failing.reject({ code: 'not_found', message: 'No such file or directory' }));
      expect(shown).toHaveBeenCalledTimes(round);
      expect(shown.mock.contexts.at(-1)).toBe(container.querySelector('[role=alert]').parentElement);
    }
  });

  test('it keeps its place while content above it changes, until it is scrolled away or a newer one comes', async () => {
    const at = { first: 600, second: 700 };
    const layout = windowLayout(at);
    const { scroll, scrolled, resized, released } = layout;
    let show;
    function Page() {
      const [shown, setShown] = useState(['first']);
      show = setShown;
      return shown.map((name) => (
        <Outcome key={name} of={name} className={name}>
          {name}
        </Outcome>
      ));
    }
    await render(<Page />);

    // A card inserted above: the window follows it.
    at.first += 150;
    await resized();
    expect(scrolled.mock.calls).toEqual([[0, 150]]);
    // What changes below it moves nothing.
    await resized();
    expect(scrolled).toHaveBeenCalledTimes(1);

    // The user scrolls in the frame in which content above it went: the scroll
    // event comes before the observer, and where the user scrolled to stays.
    at.first -= 150;
    scroll(200);
    await act(async () => window.dispatchEvent(new Event('scroll')));
    await resized();
    expect(scrolled).toHaveBeenCalledTimes(1);
    expect(layout.offset).toBe(200);
    // Held still, from where the user left it.
    at.first += 150;
    await resized();
    expect(scrolled.mock.calls.at(-1)).toEqual([0, 150]);
    expect(layout.offset).toBe(350);
    // The hold's own scroll is not the user's.
    await act(async () => window.dispatchEvent(new Event('scroll')));
    at.first += 10;
    await resized();
    expect(scrolled.mock.calls.at(-1)).toEqual([0, 10]);
    expect(scrolled).toHaveBeenCalledTimes(3);

    // Scrolled away by the user, it lets go.
    scroll(3000);
    at.first += 100;
    await resized();
    expect(scrolled).toHaveBeenCalledTimes(3);
    expect(released()).toEqual([true]);

    // A newer outcome takes the hold from an older one still in view.
    scroll(0);
    await act(async () => show(['third']));
    at.third = 300;
    await act(async () => show(['third', 'second']));
    expect(released()).toEqual([true, true, false]);
    at.third += 50;
    at.second += 50;
    await resized();
    expect(scrolled.mock.calls.at(-1)).toEqual([0, 50]);
    expect(scrolled).toHaveBeenCalledTimes(4);
  });

  test('an outcome that comes as the pressed control goes: the window the shorter page pushed up goes back', async () => {
    const layout = windowLayout({ pressed: 400, outcome: 400 });
    const backTo = vi.fn();
    vi.stubGlobal('scrollTo', backTo);
    vi.stubGlobal('innerHeight', 500);
    layout.scroll(300);
    let finish;
    function Page() {
      const [done, setDone] = useState(false);
      finish = () => setDone(true);
      return (
        <main onClickCapture={holdPressed}>
          {done ? (
            <Outcome of="installed" className="outcome">
              installed
            </Outcome>
          ) : (
            <button type="button" className="pressed">
              Install
            </button>
          )}
          <div className="foot-room" />
        </main>
      );
    }
    await render(<Page />);
    await act(async () => button().click());
    // The review goes with its button, 100 px of the page with it: the window,
    // which was at its foot, stands at the new foot before any observer has run.
    Object.defineProperty(document.documentElement, 'scrollHeight', { configurable: true, value: 700 });
    try {
      layout.scroll(200);
      await act(async () => finish());
      expect(backTo).toHaveBeenCalledWith(0, 300);
      // The room it kept: what the page lost, beyond the (mocked) 40 px it had.
      expect(container.querySelector('.foot-room').style.height).toBe('140px');
    } finally {
      delete document.documentElement.scrollHeight;
    }
  });

  test('a page grown shorter below the pressed control, told by a scroll before any observer: the window goes back', async () => {
    const layout = windowLayout({ pressed: 400 });
    vi.stubGlobal('scrollTo', vi.fn((_x, y) => layout.scroll(y)));
    vi.stubGlobal('innerHeight', 500);
    layout.scroll(300);
    await render(
      <main onClickCapture={holdPressed}>
        <button type="button" className="pressed">
          Load
        </button>
        <div className="foot-room" />
      </main>,
    );
    await act(async () => button().click());
    // A line below it went (an ended install's) in a layout a script asked for:
    // the window, which was at the page's foot, stands at the new foot, and the
    // scroll event tells of it before the frame's observers run.
    Object.defineProperty(document.documentElement, 'scrollHeight', { configurable: true, value: 744 });
    try {
      layout.scroll(244);
      await act(async () => window.dispatchEvent(new Event('scroll')));
      await layout.resized();
      expect(window.scrollY).toBe(300);
      // The room it kept: what the page lost, beyond the (mocked) 40 px it had.
      expect(container.querySelector('.foot-room').style.height).toBe('96px');
    } finally {
      delete document.documentElement.scrollHeight;
    }
  });

  test('a scroll by the user that takes it out of the window lets it go at once', async () => {
    const at = { only: 600 };
    const { scroll, scrolled, resized, released } = windowLayout(at);
    await render(
      <Outcome of="only" className="only">
        only
      </Outcome>,
    );
    scroll(5000);
    await act(async () => window.dispatchEvent(new Event('scroll')));
    expect(released()).toEqual([true]);
    at.only += 100;
    await resized();
    expect(scrolled).not.toHaveBeenCalled();
  });
});

describe('page action with a poll guard', () => {
  let action;
  function Panel({ guard }) {
    action = usePageAction(guard);
    return action.error ? <Alert>{action.error.text}</Alert> : null;
  }

  test('marks itself in flight in the guard, keeps the described failure, and once hidden changes nothing', async () => {
    const guard = new PollGuard();
    await render(<Panel guard={guard} />);
    const before = guard.beginPoll();
    const answer = deferred();
    await act(async () => {
      action.run(() => answer.promise, (text) => ({ text, fromPoll: false }));
    });
    expect(action.busy).toBe(true);
    expect(guard.actionInFlight).toBe(true);
    expect(guard.beginPoll()).toBeNull();
    expect(guard.accepts(before)).toBe(false);

    await act(async () => answer.resolve(Promise.reject('Command lifecycle_hid not found')));
    expect(guard.actionInFlight).toBe(false);
    expect(action.busy).toBe(false);
    expect(action.error).toEqual({ text: 'Command lifecycle_hid not found', fromPoll: false });
    const alert = container.querySelector('.alert.error[role=alert]');
    expect(alert.textContent).toBe('Command lifecycle_hid not found');

    // A second component's action holds the guard too: this one runs, and no poll
    // runs until both have ended.
    guard.beginAction();
    const alongside = deferred();
    await act(async () => {
      action.run(() => alongside.promise);
    });
    guard.endAction();
    expect(guard.actionInFlight).toBe(true);
    await act(async () => alongside.resolve());
    expect(guard.actionInFlight).toBe(false);

    // Hidden while its action runs: the action ends in the guard, the component keeps what it showed.
    const late = deferred();
    await act(async () => {
      action.run(() => late.promise);
    });
    guard.hide();
    await act(async () => late.resolve('Done.'));
    expect(guard.actionInFlight).toBe(false);
    expect(action.busy).toBe(true);
    expect(action.status).toBeNull();
  });
});

const build = (version) => ({ binary_dir: '/b', sdk_root: null, source_version: version, configuration: null, tools: [] });

describe('EngineSelector', () => {
  const installations = [
    { id: 1, binary_dir: '/engines/one', is_default: false, build: build('5.1.0') },
    { id: 2, binary_dir: '/engines/two', is_default: true, build: build(null) },
    { id: 3, binary_dir: '/engines/broken', is_default: false, build: null, diagnostic: 'missing' },
  ];

  test('offers the installations with a build, with the binary directory as tooltip', async () => {
    const onChange = vi.fn();
    await render(<EngineSelector installations={installations} value={null} onChange={onChange} />);
    const select = container.querySelector('select');
    expect(container.querySelector('label').firstChild.textContent).toBe('Engine installation');
    expect([...select.options].map((option) => [option.textContent, option.title])).toEqual([
      ['Select an Engine installation', ''],
      ['QEL 5.1.0 · #1', '/engines/one'],
      ['Version unknown · #2 · Default', '/engines/two'],
    ]);
    expect(select.value).toBe('');

    await enter(select, '2');
    expect(onChange).toHaveBeenLastCalledWith(2);
    await enter(select, '');
    expect(onChange).toHaveBeenLastCalledWith(null);
  });
});

describe('PackagePlanReview', () => {
  test('shows the sizes and one line per planned plugin with its requirements', async () => {
    const plan = {
      fingerprint: 'f',
      download_bytes: 1536,
      installed_bytes: 3 * 1024 * 1024,
      plugins: [
        { id: 'qel.physics', version: '2.1.0', requires: ['qel.math', 'qel.core'] },
        { id: 'qel.math', version: '1.0.0', requires: [] },
      ],
    };
    await render(
      <PackagePlanReview plan={plan}>
        <button type="button">Install package version</button>
      </PackagePlanReview>,
    );
    expect(container.querySelector('h3').textContent).toBe('Review package plan');
    expect(container.querySelector('p').textContent).toBe(
      '1.5 KiB estimated download · 3.0 MiB additional package content',
    );
    expect([...container.querySelectorAll('li')].map((line) => line.textContent)).toEqual([
      'qel.physics 2.1.0 Requires qel.math, qel.core',
      'qel.math 1.0.0',
    ]);
    expect([...container.querySelectorAll('li strong')].map((bold) => bold.textContent)).toEqual(['2.1.0', '1.0.0']);
    expect(button().textContent).toBe('Install package version');
  });
});
