// A double click does what one click does, on every control of every page.
//
// A person who double-clicks a button sends two clicks about 0.2 s apart at one
// place. Whatever the first one started, the second must start nothing: not on
// the same button (which React has not yet redrawn as busy), not on a control
// that took its place once the action ended (the next card's Unregister, the
// plan's Install under a Resolve near the window's foot, a page opened with a
// selector where its button was). So the document, before any handler of the
// page, notes the place and time of each click on a control, and takes away
// the press, the release and the click that come after it within DOUBLE_CLICK_MS
// at that place, wherever they land; `dblclick` never acts.
//
// And so that what an action's end removes or adds moves nothing under the
// pointer while that second click may still come, the command replies (results
// and failures alike) reach the page no earlier than DOUBLE_CLICK_MS after the
// last click on a control, in the order they came (`heldPastClick`).
//
// Only pointer clicks count (a click's `detail` is 0 when it comes from the
// keyboard or from a script), and a click into a text field marks nothing: a
// double click there selects a word.

// The longest double-click time desktops set by default.
export const DOUBLE_CLICK_MS = 500;
// How far the second click of a double click may land from the first, in pixels.
export const DOUBLE_CLICK_DISTANCE = 8;

const CONTROL = 'button, a[href], summary, label, select, input, textarea, [role=button]';
const TEXT_ENTRY = 'textarea, input:not([type=checkbox]):not([type=radio]):not([type=button]):not([type=submit])';

// The last click on a control: {at, x, y, task}, `at` in milliseconds of
// `performance`; `task` while the task that dispatched it runs, in which a label
// hands the click on to its box: that one is the same click.
let last = null;

function textEntry(control) {
  if (control.matches(TEXT_ENTRY)) return true;
  return control.tagName === 'LABEL' && control.control != null && control.control.matches(TEXT_ENTRY);
}

function secondOfDouble(event) {
  if (last === null || last.task || !(event.detail > 0)) return false;
  if (performance.now() - last.at >= DOUBLE_CLICK_MS) return false;
  return Math.hypot(event.clientX - last.x, event.clientY - last.y) <= DOUBLE_CLICK_DISTANCE;
}

function swallow(event) {
  event.preventDefault();
  event.stopImmediatePropagation();
}

// Installs the listeners on `doc` (ahead of the page's own, in the capture
// phase); returns the function that removes them and forgets the last click and
// the answers it held.
export function guardClicks(doc) {
  // The press too: a selector opens, and focus moves, on the press; and its
  // release, which would reach whatever took the control's place (a page opened).
  const press = (event) => {
    if (secondOfDouble(event)) swallow(event);
  };
  const click = (event) => {
    if (secondOfDouble(event)) {
      swallow(event);
      return;
    }
    const control = event.detail > 0 ? event.target?.closest?.(CONTROL) : null;
    // A label's box is handed the same click, wherever that one says it was.
    if (!control || textEntry(control) || last?.task) return;
    const marked = { at: performance.now(), x: event.clientX, y: event.clientY, task: true };
    last = marked;
    setTimeout(() => {
      marked.task = false;
    });
  };
  const listening = new AbortController();
  const options = { capture: true, signal: listening.signal };
  doc.addEventListener('mousedown', press, options);
  doc.addEventListener('mouseup', press, options);
  doc.addEventListener('click', click, options);
  doc.addEventListener('dblclick', swallow, options);
  return () => {
    listening.abort();
    last = null;
    generation += 1;
    turn = Promise.resolve();
    queued = 0;
  };
}

// Resolves once DOUBLE_CLICK_MS have passed since the last click on a control;
// null when they have already.
function pastLastClick() {
  const left = () => (last === null ? 0 : last.at + DOUBLE_CLICK_MS - performance.now());
  if (left() <= 0) return null;
  return (async () => {
    // A click made while waiting holds the reply past it too.
    for (let wait = left(); wait > 0; wait = left()) await new Promise((resolve) => setTimeout(resolve, wait));
  })();
}

// The held answers keep the order they came in, each after the one before it: a
// status read before an action answered, released after the action's answer, would
// list the action as running again. `turn` settles when the last held answer is
// released; `queued` counts those still held.
let turn = Promise.resolve();
let queued = 0;
// Raised when the guard is removed: what was held before no longer holds anything.
let generation = 0;

// `settle` (giving the answer or throwing its failure) once the last click's
// double-click time and every answer held before this one are past; at once when
// neither holds it.
function inTurn(settle) {
  const waiting = pastLastClick();
  if (waiting === null && queued === 0) return settle();
  queued += 1;
  const held = generation;
  const released = turn.then(() => waiting).then(() => {
    if (held === generation) queued -= 1;
  });
  turn = released;
  return released.then(settle);
}

// `call` (a function answering a promise) whose answer, fulfilled or rejected,
// comes no earlier than DOUBLE_CLICK_MS after the last click on a control, and
// after the answers that came before it.
export function heldPastClick(call) {
  return (...values) =>
    call(...values).then(
      (reply) => inTurn(() => reply),
      (failure) =>
        inTurn(() => {
          throw failure;
        }),
    );
}
