// Controls the pages share: the error alert, an action's outcome brought into
// view, the one-action-at-a-time helper with its busy and status line, the text
// field, the byte budget field, the path picker button, the engine selector and
// the package plan review; and what every path field shares: the home directory
// its "~" stands for, the path it sends and the line beside it that says why it
// sends none.
import { createContext, useCallback, useContext, useEffect, useId, useLayoutEffect, useRef, useState } from 'react';
import { createPortal, flushSync } from 'react-dom';
import { formatError, guidanceOf } from './errors.js';
import { engineOptionLabel, formatSize } from './format.js';
import { fullPath } from './pathField.js';
import { activatedControl, busyUntil, busyWhile, DOUBLE_CLICK_MS, refused } from './clicks.js';
import { callsMade } from './commands.js';
import { lastActivityId, useActivities, useSessions } from './sessions.js';

// Every failure shown to the user: one line in an alert styled as an error.
// A failure in the error style; the guidance of its code, which says what to do
// rather than what went wrong, follows after the blank in the status style.
export function Alert({ children }) {
  const { failure, guidance } = guidanceOf(children);
  return (
    <div className="alert error" role="alert">
      {guidance === null ? (
        failure
      ) : (
        <>
          <span className="failure">{failure}</span> <span className="guidance">{guidance}</span>
        </>
      )}
    </div>
  );
}

// The outcome that arrived last keeps its place in the window: when content above
// it grows or shrinks (a list read again after the action), the window scrolls by
// as much. A scroll of anyone else's (the user's) is never undone: the outcome's
// place is taken again where that scroll left it, also when the content changed in
// the same frame, before the size observer could see it. It lets go once it has
// been scrolled out of the window, when it goes, when a newer outcome arrives or
// another page is opened.
let held = null;

function holdInView(element, pressed = false) {
  held?.();
  if (typeof ResizeObserver !== 'function') return () => {};
  const outside = (rect) => rect.top + rect.height <= 0 || rect.top >= window.innerHeight;
  let top = element.getBoundingClientRect().top + window.scrollY;
  // Where the window was left by this hold, or by the scroll that brought the
  // outcome into view; a scroll event at another position is someone else's.
  let ours = window.scrollY;
  // The page grew shorter than the window's place needs, and the window was
  // pushed up, moving everything under the pointer: room is kept at the foot
  // instead, and the window goes back. True when it was so.
  const unpushed = () => {
    const pushed = ours - window.scrollY;
    const bottom = document.documentElement.scrollHeight - window.innerHeight;
    if (pushed <= 0 || window.scrollY < bottom - 1 || !keepFootRoom(pushed)) return false;
    window.scrollTo(window.scrollX, ours);
    return true;
  };
  const observer = new ResizeObserver(() => {
    unpushed();
    // A control or an outcome that went has no place to keep.
    if (!element.isConnected) {
      release();
      return;
    }
    const rect = element.getBoundingClientRect();
    const moved = rect.top + window.scrollY - top;
    top += moved;
    if (moved === 0) return;
    // Where it would stand now had nothing above it changed.
    if (outside({ top: rect.top - moved, height: rect.height })) {
      release();
      return;
    }
    // A page too short to be scrolled by as much (shorter than the window) keeps
    // the missing room at its foot, so that what grew above still moves nothing.
    const missing = window.scrollY + moved + window.innerHeight - pageEnd();
    if (moved > 0 && missing >= 1) keepFootRoom(missing);
    window.scrollBy(0, moved);
    ours = window.scrollY;
  });
  // Scroll events come before the size observers in a frame. The window pulled
  // up by a page grown shorter below the element, in a layout a script asked for
  // before the frame's observers, is told by one too: the element's place in the
  // page is the same, and the scroll is no one's; it goes back as the observer
  // would have sent it.
  const scrolled = () => {
    if (window.scrollY === ours) return;
    const rect = element.getBoundingClientRect();
    if (Math.abs(rect.top + window.scrollY - top) < 1 && unpushed()) return;
    ours = window.scrollY;
    top = rect.top + window.scrollY;
    if (outside(rect)) release();
  };
  function release() {
    observer.disconnect();
    window.removeEventListener('scroll', scrolled);
    if (held === release) held = null;
  }
  release.pressed = pressed;
  release.element = element;
  release.unpushed = unpushed;
  held = release;
  observer.observe(document.body);
  // A page shorter than the window keeps the body at the window's height as what
  // is above the element grows: the boxes that hold it grow all the same.
  for (let box = element.parentElement; box && box !== document.body; box = box.parentElement) observer.observe(box);
  window.addEventListener('scroll', scrolled, { passive: true });
  return release;
}

// The room kept at the foot of the page (the shell's `.foot-room` element, before
// its dock), grown by `height` pixels; false where there is none.
function keepFootRoom(height) {
  const room = document.querySelector('.foot-room');
  if (!room) return false;
  room.style.height = `${room.getBoundingClientRect().height + height}px`;
  return true;
}

// The room kept at the foot for a place of the window that the window has left
// (an outcome brought into view above it, the user scrolled up) goes, as far as
// it stands below the window: taking it moves nothing in view, and the page ends
// at its content again.
function trimFootRoom() {
  const room = document.querySelector('.foot-room');
  if (!room?.style.height) return;
  const below = document.documentElement.scrollHeight - (window.scrollY + window.innerHeight);
  if (below < 1) return;
  const height = room.getBoundingClientRect().height;
  room.style.height = below >= height ? '' : `${height - below}px`;
}

// A keyboard user's way past a page's long lists to the panel `to` (the id of its
// heading) further down: first in the page's tab order, drawn only while it has
// the focus, and over the page, so that it moves nothing when it comes and goes.
// It hands the focus to the panel, whose first control the next Tab reaches.
export function SkipLink({ to, children }) {
  const go = (event) => {
    event.preventDefault();
    const heading = document.getElementById(to);
    const panel = heading?.closest('section') ?? heading;
    if (!panel) return;
    panel.setAttribute('tabindex', '-1');
    panel.focus();
  };
  return (
    <a className="skip-link" href={`#${to}`} onClick={go}>
      {children}
    </a>
  );
}

// The shell's room at the page's foot, which holds grow (keepFootRoom) so that a
// page grown shorter moves nothing in view; what of it a scroll leaves below the
// window goes.
export function FootRoom() {
  useEffect(() => {
    window.addEventListener('scroll', trimFootRoom, { passive: true });
    return () => window.removeEventListener('scroll', trimFootRoom);
  }, []);
  return <div className="foot-room" aria-hidden="true" />;
}

// Where the page's content ends, below its foot room, in the page's coordinates;
// also where the page is shorter than the window, which the body then fills.
function pageEnd() {
  const room = document.querySelector('.foot-room');
  if (!room) return document.documentElement.scrollHeight;
  let end = room.getBoundingClientRect().bottom;
  for (let next = room.nextElementSibling; next; next = next.nextElementSibling)
    if (getComputedStyle(next).position !== 'fixed') end = Math.max(end, next.getBoundingClientRect().bottom);
  return end + window.scrollY;
}

// A page opened starts at its top: no outcome it shows again holds the window,
// and no room is kept at its foot.
export function letGo() {
  held?.();
  const room = document.querySelector('.foot-room');
  if (room) room.style.height = '';
}

// The control pressed last keeps its place in the window the same way, until it
// goes, the user scrolls it away or presses another: a list read again above it
// after its action (a card more, a record fewer) scrolls the window instead of
// moving the control from under the pointer, ready for a second press. While it
// holds, an outcome arriving is brought into view but holds nothing: the window
// keeps one anchor.
export function holdPressed(event) {
  const control = event.target?.closest?.('button, select, input, label');
  if (control) holdInView(control, true);
}

// Where a pressed control's own action took it away (a card unregistered by its
// button): the list shows the line `children` in the room the item took, so that
// the next item does not slide under the pointer, until the pointer leaves it or a
// double click's time has passed. The data is the list's at once; only the room
// waits. `height` is the item's, in pixels; `onGone` drops the place. As it goes,
// a window at the page's end keeps the room at the foot instead (FootRoom), so
// that the page grown shorter does not pull the window up under the pointer.
export function KeptPlace({ height, onGone, as: Place = 'li', children = null }) {
  const place = useRef(null);
  const gone = useRef(onGone);
  gone.current = onGone;
  useEffect(() => {
    const go = () => {
      const room = window.scrollY + window.innerHeight - (document.documentElement.scrollHeight - height);
      if (room >= 1) keepFootRoom(room);
      gone.current();
    };
    const element = place.current;
    const timer = setTimeout(go, DOUBLE_CLICK_MS);
    element.addEventListener('mouseleave', go);
    return () => {
      clearTimeout(timer);
      element.removeEventListener('mouseleave', go);
    };
  }, [height]);
  return (
    <Place
      ref={place}
      className="kept-place"
      style={{ height: `${height}px` }}
      aria-hidden={children ? undefined : true}
    >
      {children && <p role="status">{children}</p>}
    </Place>
  );
}

// The place kept for what an action removes with its pressed control: `keep(key)`,
// called as the action is pressed, notes the element holding the pressed control
// (the closest `holder`: a list's item, a review's section) and where it stands;
// `left(key)`, once the action has taken it away, keeps its place (KeptPlace).
// `place` is {key, index, height} or null.
export function useKeptPlace(holder = 'li') {
  const [place, setPlace] = useState(null);
  const pressed = useRef(new Map());
  const keep = useCallback((key) => {
    const item = activatedControl()?.closest(holder);
    if (!item?.parentElement) return;
    const index = [...item.parentElement.children]
      .filter((child) => child.matches(holder) && !child.matches('.kept-place'))
      .indexOf(item);
    pressed.current.set(key, { key, index, height: item.getBoundingClientRect().height });
  }, [holder]);
  const left = useCallback((key) => {
    const noted = pressed.current.get(key);
    pressed.current.delete(key);
    if (noted) setPlace(noted);
  }, []);
  const gone = useCallback(() => setPlace(null), []);
  return { place, keep, left, gone };
}

// A list's items (React elements keyed by `keyOf` of their subject) with the place
// kept for one that went (`kept`, a useKeptPlace) standing where it stood, saying
// `text` (none: blank room), while the subject is no longer listed. `as` is the
// element the place is.
export function withKeptPlace(items, subjects, keyOf, kept, text = null, as = 'li') {
  const { place } = kept;
  if (place === null || subjects.some((subject) => keyOf(subject) === place.key)) return items;
  const shown = [...items];
  shown.splice(Math.min(place.index, shown.length), 0, (
    <KeptPlace key={`kept-${place.key}`} as={as} height={place.height} onGone={kept.gone}>
      {text}
    </KeptPlace>
  ));
  return shown;
}

// A button's label that changes with its state (Select, Selected) in the room of
// the longest of its labels (`labels`), so that the button keeps its width and
// neither it nor the buttons beside it move as it changes.
export function KeptLabel({ labels, children }) {
  const longest = labels.reduce((a, b) => (b.length > a.length ? b : a), '');
  return (
    <span className="kept-label" data-room={longest}>
      <span>{children}</span>
    </span>
  );
}

// A button's slot among its action's buttons. While the button does not apply
// (`shown` false: Run once its job runs) the slot stays, unseen and of the
// button's size, so that the next button does not slide in under the pointer.
export function SlotButton({ shown = true, children, ...button }) {
  if (!shown) return <span className="kept-slot" data-label={children} aria-hidden="true" />;
  return (
    <button type="button" {...button}>
      {children}
    </button>
  );
}

// A ref for the element that shows an outcome: when it is shown, and each time
// another `value` arrives in it, it is brought into view, wherever the user had
// scrolled, and held there.
export function useArrival(value) {
  const shown = useRef(null);
  useEffect(() => {
    const element = shown.current;
    if (!element) return undefined;
    // The change that brings the outcome can take the pressed control with it (a
    // review gone with its button) and the page grown shorter pushes the window
    // up: the hold undoes that before it hands over, as its own observer would
    // have in this frame.
    held?.unpushed();
    // What the scroll leaves of the foot room below the window goes with it (FootRoom).
    element.scrollIntoView?.({ block: 'nearest' });
    if (held?.pressed && held.element.isConnected) return undefined;
    return holdInView(element);
  }, [value]);
  return shown;
}

// How an action ended, as the page shows it, brought into view when it arrives.
export function Outcome({ of, className, children }) {
  const shown = useArrival(of);
  return (
    <div ref={shown} className={className}>
      {children}
    </div>
  );
}

// The places of the shell where a part of a page is drawn, away from the page:
// the operations banner beside the heading, a confirmation at the window's foot
// (the dock). The context holds the shell's element, null where there is none (a
// panel drawn alone), and then `InDock` draws in place. `place` names the part
// ("banner", "confirmation").
export const Dock = createContext(null);

export function InDock({ place, children }) {
  const dock = useContext(Dock);
  const part = dock?.querySelector(`[data-dock="${place}"]`);
  return part ? createPortal(children, part) : children;
}

// A ref that holds whether the component is mounted: what an action does after
// its page was left (navigating, say) it does only while it is.
export function useMounted() {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

// A component's busy flag, error and status text. `run` clears both texts, sets
// busy, runs the action and shows its failure formatted as one line; an action
// may return a status text to show. Actions of one component may overlap (two
// cards' buttons pressed one after the other): busy holds until the last ends,
// and each shows how it ended as it ends. The control whose activation started
// an action is busy from that press until the action's answer (clicks.js): an
// activation of it meanwhile, or of a control shown disabled, starts nothing.
//
// With a `guard` (a PollGuard of the component's poller) the action also marks
// itself in flight there, so that no poll runs and no poll reply counts while
// it runs. `describe` turns the failure's line into the component's error
// value, for components that keep more than the text.
//
// An action run with `what` (a name of the component's choosing) is listed in
// `doing` while it runs, so that the controls whose actions conflict with it can
// wait for it, saying so, while the others act.
//
// With `names`, the commands of the component's actions (sessions.js), the
// component is busy while an activity of one of them runs, whoever started it
// (an instance of the page before this one, a page load before a reload), and
// an activity of them that ended unseen is shown here when it ends or when the
// component is next shown: its error as the component's error, its record
// handed to `onOutcome`, which may return a status text. What an action of this
// instance showed from its answer is not shown again.
const NO_NAMES = Object.freeze([]);
const NOTHING_DONE = Object.freeze([]);

export function usePageAction(guard = null, names = NO_NAMES, onOutcome = null) {
  const { activities } = useSessions();
  const followed = useActivities(names);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [status, setStatus] = useState(null);
  // What the named actions of this instance that run are, one entry an action.
  const [doing, setDoing] = useState(NOTHING_DONE);
  // How many actions of this instance run.
  const running = useRef(0);
  const mounted = useMounted();
  const outcome = useRef(onOutcome);
  outcome.current = onOutcome;
  // How an activity of `names` ended that no answer here told: {error} or {status}.
  const [ended, setEnded] = useState(null);
  const runs = useRef(0);

  const run = useCallback(
    (action, describe = (text) => text, what = null) => {
      const control = activatedControl();
      if (refused(control)) return Promise.resolve();
      let answered;
      busyUntil(control, new Promise((resolve) => (answered = resolve)));
      guard?.beginAction();
      running.current += 1;
      const floor = lastActivityId(activities.get());
      const madeBefore = names.map(callsMade);
      runs.current += 1;
      // The component's first action is its read on being shown: what ended while
      // it was not shown stays beside it.
      if (runs.current > 1) setEnded(null);
      setBusy(true);
      if (what !== null) setDoing((listed) => [...listed, what]);
      setError(null);
      setStatus(null);
      return (async () => {
        let outcome;
        let failed = false;
        let failure;
        try {
          outcome = await action();
        } catch (caught) {
          failed = true;
          failure = caught;
        }
        running.current -= 1;
        guard?.endAction();
        answered();
        if (!mounted.current || (guard !== null && !guard.shown)) return;
        const called = names.filter((name, index) => callsMade(name) > madeBefore[index]);
        if (called.length > 0) activities.claim(called, floor);
        if (running.current === 0) setBusy(false);
        if (what !== null) setDoing((listed) => listed.filter((name, index) => index !== listed.indexOf(what)));
        if (failed) setError(describe(formatError(failure)));
        else if (typeof outcome === 'string') setStatus(outcome);
      })();
    },
    [guard, names, activities],
  );

  const unseen = followed.unseen;
  const { see } = followed;
  useEffect(() => {
    if (unseen === null || running.current > 0) return;
    see(unseen.id);
    if (unseen.error !== null && unseen.error !== undefined) {
      setEnded({ error: formatError(unseen.error) });
      return;
    }
    const text = outcome.current?.(unseen);
    if (typeof text === 'string') setEnded({ status: text });
  }, [unseen, busy, see]);

  // What the component sets as its error replaces what ended too.
  const forget = useCallback((value) => {
    setEnded(null);
    setError(value);
  }, []);

  // `acting`: an action of this instance runs (not another's activity).
  return {
    busy: busy || followed.running,
    acting: busy,
    doing,
    error: error ?? ended?.error ?? null,
    status: error === null ? (status ?? ended?.status ?? null) : status,
    run,
    setError: forget,
    setStatus,
  };
}

// The props of a button that waits while `busy` (its action, or one it conflicts
// with, runs) and, apart from that, is `disabled`: a busy button is shown disabled
// but keeps its focus (`aria-disabled`; the click guard lets no activation of it
// through), so that a user who pressed it from the keyboard keeps their place in
// the tab order; otherwise it is disabled outright.
export function busyButton(busy, disabled = false) {
  return busy ? { 'aria-disabled': true } : { disabled };
}

// The room it takes is kept while it shows nothing (`.message-slot`), so that
// "Working…" and the outcome coming and going move nothing below them.
export function StatusLine({ busy, error, status }) {
  return (
    <div className="message-slot">
      {error && (
        <Outcome of={error}>
          <Alert>{error}</Alert>
        </Outcome>
      )}
      {busy ? (
        <p role="status">Working…</p>
      ) : status ? (
        <Outcome of={status}>
          <p role="status">{status}</p>
        </Outcome>
      ) : null}
    </div>
  );
}

// Why an action on an engine waits while none is chosen in the field above it.
export const ENGINE_NEEDED = 'Select an Engine installation above.';

// The line of a disabled action's reasons: every one that holds, each a sentence,
// in order; null when none holds.
export function reasonsLine(reasons) {
  return reasons.length > 0 ? reasons.join(' ') : null;
}

// The line beside a field that says why what it holds stops the actions that
// need it (`children`, nothing while it does not). Its line is kept while it is
// empty, so that a message appearing as the user types does not move the
// buttons below from under the pointer.
//
// A line that tells what is left to do (`guide`: a box to tick, a field to fill,
// a release to select again after an install) rather than what is wrong is not
// styled as an error.
export function FieldNote({ id, guide = false, children }) {
  return (
    <p id={id} className={guide ? 'field-note muted' : 'field-note notice'}>
      {children}
    </p>
  );
}

// How long typing stops before the page reads what was typed since its first key.
export const TYPING_PAUSE_MS = 120;

// The one text field of the pages: an input that keeps its own text as it is
// typed into and tells the page (`onChange`, with the text) at the first key of a
// run of typing, then once the typing stops for TYPING_PAUSE_MS, and at once when
// the field is left, Enter is pressed or its change is committed. So a fast run of
// keys costs the page one render at each end, not one a key: rendering the page
// for every key cost a freshly opened window more than drawing the key, and the
// keys fell behind. Clicking a control leaves the field first, so an action
// always reads what was typed. `value` is the page's text: a new one (a chooser's
// path, a reset) replaces what the field holds. The other props go on the input.
export function TextInput({ value = '', onChange, ...input }) {
  const field = useRef(null);
  const taken = useRef(value);
  const tell = useRef(onChange);
  tell.current = onChange;
  useLayoutEffect(() => {
    if (value === taken.current) return;
    taken.current = value;
    if (field.current.value !== value) field.current.value = value;
  });
  useLayoutEffect(() => {
    const element = field.current;
    let pause = 0;
    let typing = false;
    const send = () => {
      clearTimeout(pause);
      typing = false;
      if (element.value === taken.current) return;
      taken.current = element.value;
      flushSync(() => tell.current(element.value));
    };
    const typed = () => {
      if (!typing) send();
      typing = true;
      clearTimeout(pause);
      pause = setTimeout(send, TYPING_PAUSE_MS);
    };
    const listening = new AbortController();
    const { signal } = listening;
    element.addEventListener('input', typed, { signal });
    element.addEventListener('change', send, { signal });
    element.addEventListener('blur', send, { signal });
    element.addEventListener('keydown', (event) => event.key === 'Enter' && send(), { signal });
    return () => {
      clearTimeout(pause);
      listening.abort();
    };
  }, []);
  return <input {...input} ref={field} defaultValue={value} />;
}

// A whole number of GiB typed into a field (`label`, at least `min`), with the
// reason beside it while the value stops the actions that need it (`refusal`,
// null when it does not).
export function GibField({ label, min, value, onChange, refusal }) {
  const reason = useId();
  return (
    <>
      <label className="field">
        {label}
        <TextInput
          type="number"
          min={min}
          step="1"
          value={value}
          aria-describedby={refusal ? reason : undefined}
          onChange={onChange}
        />
      </label>
      <FieldNote id={reason}>{refusal}</FieldNote>
    </>
  );
}

// The "Maximum installed size (GiB)" field.
export function BudgetField({ value, onChange, refusal }) {
  return <GibField label="Maximum installed size (GiB)" min="1" value={value} onChange={onChange} refusal={refusal} />;
}

// The user's home directory, which "~" in a path field stands for; null while
// the shell does not know it.
export const HomeDirectory = createContext(null);

// A path field holding `text` (as the command would get it, trimmed where the
// command gets it trimmed): `path` is what the command is sent, null while the
// field is blank or holds no full path; `refusal` the reason for the latter.
// `input` goes on the field's input and `note` on the FieldNote beside it.
// `check` makes the text into {path, refusal} with the home directory.
export function usePathField(text, check = fullPath) {
  const home = useContext(HomeDirectory);
  const id = useId();
  const { path, refusal } = check(text, home);
  return { path, ...refusedBeside(id, refusal) };
}

// A field's `refusal` (null when none) as the field shows it: what goes on its
// input, and on the FieldNote beside it, whose id is `id`.
export function refusedBeside(id, refusal) {
  return {
    refusal,
    input: { 'aria-invalid': refusal ? true : undefined, 'aria-describedby': refusal ? id : undefined },
    note: { id, children: refusal },
  };
}

// Opens the native chooser of `kind` through `pick` (kind → the chosen path,
// or null when cancelled); a chosen path goes to `onPath`, a cancelled chooser
// changes nothing, a failure goes to `onError`. The page hands in the picker
// command of its client.
export function BrowseButton({ kind, pick, label = 'Browse…', onPath, onError, disabled = false }) {
  const [selecting, setSelecting] = useState(false);
  function choose() {
    busyWhile(async () => {
      setSelecting(true);
      try {
        const path = await pick(kind);
        if (typeof path === 'string') onPath(path);
      } catch (failure) {
        onError(formatError(failure));
      } finally {
        setSelecting(false);
      }
    });
  }
  return (
    <button type="button" {...busyButton(selecting, disabled)} onClick={choose}>
      <KeptLabel labels={[label, 'Selecting…']}>{selecting ? 'Selecting…' : label}</KeptLabel>
    </button>
  );
}

// A path field in its row: the label, the text field, one Browse button for each
// chooser in `browse` ({kind, label}), what else the row holds (`children`, its
// own buttons; `lead`, those before the choosers, which keep their place as a
// chooser comes and goes), and the note beside the field below the row. `field`
// is the field's usePathField; `note` replaces its note (a guide while the field
// is blank). The field's other props (placeholder, required, aria-label) go in
// `input`; `disabled: false` there keeps the field open while the row's buttons
// wait. A row that submits is a form (`onSubmit`).
export function PathRow({
  label,
  value,
  onChange,
  field,
  input = {},
  browse = [],
  pick,
  onError,
  disabled = false,
  note = null,
  onSubmit = null,
  lead = null,
  children = null,
}) {
  const text = <TextInput value={value} disabled={disabled || undefined} {...input} {...field.input} onChange={onChange} />;
  const row = (
    <>
      {label ? (
        <label className="field">
          {label}
          {text}
        </label>
      ) : (
        <div className="field">{text}</div>
      )}
      {lead}
      {browse.map((chooser) => (
        <BrowseButton
          key={chooser.kind}
          kind={chooser.kind}
          label={chooser.label}
          pick={pick}
          onPath={onChange}
          onError={onError}
          disabled={disabled}
        />
      ))}
      {children}
    </>
  );
  return (
    <>
      {onSubmit ? (
        <form className="field-row" onSubmit={onSubmit}>
          {row}
        </form>
      ) : (
        <div className="field-row">{row}</div>
      )}
      {note ?? <FieldNote {...field.note} />}
    </>
  );
}

// `value` is an installation id or null; only installations with a build are offered.
export function EngineSelector({ installations, value, onChange, disabled = false }) {
  const usable = (installations ?? []).filter((installation) => installation.build);
  return (
    <label className="field">
      Engine installation
      <select
        value={value === null || value === undefined ? '' : String(value)}
        disabled={disabled}
        onChange={(event) => onChange(event.target.value === '' ? null : Number(event.target.value))}
      >
        <option value="">Select an Engine installation</option>
        {usable.map((installation) => (
          <option key={installation.id} value={String(installation.id)} title={installation.binary_dir}>
            {engineOptionLabel(installation)}
          </option>
        ))}
      </select>
    </label>
  );
}

// A NativePackagePlan {download_bytes, installed_bytes, plugins: [{id, version, requires}]};
// the page puts its confirmation button inside as children.
export function PackagePlanReview({ plan, children }) {
  return (
    <section className="panel plan" aria-label="Review package plan">
      <h3>Review package plan</h3>
      <p>
        {formatSize(plan.download_bytes)} estimated download · {formatSize(plan.installed_bytes)} additional package
        content
      </p>
      <ul className="rows">
        {(plan.plugins ?? []).map((plugin) => (
          <li key={`${plugin.id}@${plugin.version}`}>
            {plugin.id} <strong>{plugin.version}</strong>
            {plugin.requires?.length > 0 && <span className="muted"> Requires {plugin.requires.join(', ')}</span>}
          </li>
        ))}
      </ul>
      {children}
    </section>
  );
}
