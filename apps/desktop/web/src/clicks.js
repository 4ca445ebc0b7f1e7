// One press, one action, on every control of every page.
//
// A person who double-clicks a button sends two clicks at one place, and the
// platform counts them (a click's `detail`: 1, 2, 3 … within the user's own
// double-click time and distance). Whatever the first one started, the later
// clicks of that multiple click must start nothing: not on the same button
// (which React has not yet redrawn as busy), not on a control that took its place
// once the action ended. So the document, before any handler of the page, takes
// away the press, the release and the click of every count above 1 that lands
// on an action control, and those of a multiple click begun on one wherever they
// land; `dblclick` never acts. The first click of the next gesture (counted 1
// again) is a click.
//
// Text fields, boxes, selects and disclosures keep what the platform does with a
// multiple click begun on them (a word selected, a box ticked back, a summary
// closed again): their presses are theirs.
//
// A click synthesized one at a time (an automation driver's) comes counted 1
// whatever came before it: one counted 1 that lands within DOUBLE_CLICK_DISTANCE
// of the last click that acted on an action control, and within DOUBLE_CLICK_MS
// of it, is taken for that click's second as well.
//
// And one action per press: an action started from a control's activation marks
// that control busy at once, before React draws it so (`busyUntil`), until its
// answer; an activation of a busy control, or of one the page shows as disabled
// while keeping its focus (`aria-disabled`), starts nothing, and neither does a
// key held down on a control. Answers are never held: what an action's end
// moves is kept in place by the page (widgets.jsx), not by a later answer.

// The longest double-click time desktops set by default: how long a place the
// pressed control left is kept for a second click (widgets.jsx), and how soon
// after an action's click a second one the platform did not count (below) is
// still taken for its double click's.
export const DOUBLE_CLICK_MS = 500;
// How far the second click of a double click may land from the first, in pixels.
export const DOUBLE_CLICK_DISTANCE = 8;

// The controls that start something when activated.
const ACTION = 'button, a[href], [role=button], input[type=button], input[type=submit]';
// The controls whose own behaviour a second click of theirs is part of.
const NATIVE = 'textarea, select, summary, input:not([type=button]):not([type=submit])';

// The controls marked busy by their own press, each with the number of its
// actions under way and the event that started the first: what the handlers of
// that event, and the effects React runs in its dispatch, start is no second press.
const busy = new Map();

function closest(target, selector) {
  return target?.closest?.(selector) ?? null;
}

// The native control a press on `target` goes to: itself, its ancestor, or the
// native control of the label it is in.
function nativeControl(target) {
  const native = closest(target, NATIVE);
  if (native) return native;
  const labelled = closest(target, 'label')?.control ?? null;
  return labelled?.matches(NATIVE) ? labelled : null;
}

// The action control a press on `target` activates; null on a native one.
function actionControl(target) {
  if (nativeControl(target)) return null;
  return closest(target, ACTION);
}

// Whether an activation of `control` starts nothing: it is busy with its own
// action, or shown disabled.
export function refused(control) {
  if (control === null) return false;
  const marked = busy.get(control);
  return (marked !== undefined && marked.by !== globalThis.event) || control.getAttribute('aria-disabled') === 'true';
}

// The action control the event being dispatched activates (a click, a form's
// submission by its button, a key on it), null outside such an event. The
// sidebar's buttons open pages: what a page reads as it opens (in the same
// dispatch, as React runs its effects) is no answer of theirs.
export function activatedControl() {
  const event = globalThis.event;
  if (!event) return null;
  let control = null;
  if (event.type === 'submit') control = event.submitter ?? null;
  else if (event.type === 'click' || event.type === 'keydown' || event.type === 'keyup')
    control = actionControl(event.target);
  return control === null || closest(control, 'nav') !== null ? null : control;
}

// Marks `control` busy until `settled` (a promise) settles: its activations start
// nothing meanwhile, and it is drawn dimmed at once (`data-busy`); it keeps its
// focus, so that the user's place in the tab order stays.
export function busyUntil(control, settled) {
  if (control === null) return;
  const marked = busy.get(control) ?? { actions: 0, by: globalThis.event };
  marked.actions += 1;
  busy.set(control, marked);
  control.setAttribute('data-busy', '');
  const done = () => {
    marked.actions -= 1;
    if (marked.actions > 0) return;
    busy.delete(control);
    control.removeAttribute('data-busy');
  };
  settled.then(done, done);
}

function swallow(event) {
  event.preventDefault();
  event.stopImmediatePropagation();
}

// Installs the listeners on `doc` (ahead of the page's own, in the capture
// phase); returns the function that removes them and forgets what they noted.
export function guardClicks(doc) {
  // Whether the multiple click under way began on an action control: its later
  // clicks start nothing wherever they land.
  let onAction = false;
  // The last click that acted on an action control: {at, x, y}, `at` in
  // milliseconds of `performance`.
  let acted = null;
  const uncounted = (event) =>
    event.detail === 1 &&
    acted !== null &&
    performance.now() - acted.at < DOUBLE_CLICK_MS &&
    Math.hypot(event.clientX - acted.x, event.clientY - acted.y) <= DOUBLE_CLICK_DISTANCE;
  const later = (event) => {
    if (event.detail > 1) return onAction || actionControl(event.target) !== null;
    if (uncounted(event)) return true;
    if (event.type === 'mousedown' && event.detail === 1) onAction = actionControl(event.target) !== null;
    return false;
  };
  // The press too: a selector opens, and focus moves, on the press; and its
  // release, which would reach whatever took the control's place.
  const press = (event) => {
    if (later(event)) swallow(event);
  };
  const click = (event) => {
    const control = actionControl(event.target);
    if (later(event) || refused(control)) {
      swallow(event);
      return;
    }
    if (control !== null && event.detail === 1)
      acted = { at: performance.now(), x: event.clientX, y: event.clientY };
  };
  // A key held down repeats its keydown: Enter would activate the control again
  // at each. A key on a busy control starts nothing either; Space activates on
  // its release, which a busy control's click refuses.
  const key = (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    const control = actionControl(event.target);
    if (control !== null && (event.repeat || refused(control))) swallow(event);
    // Enter held in a field submits its form again at each repeat.
    else if (event.repeat && event.key === 'Enter' && closest(event.target, 'textarea, [contenteditable]') === null)
      swallow(event);
  };
  const listening = new AbortController();
  const options = { capture: true, signal: listening.signal };
  doc.addEventListener('mousedown', press, options);
  doc.addEventListener('mouseup', press, options);
  doc.addEventListener('click', click, options);
  doc.addEventListener('dblclick', swallow, options);
  doc.addEventListener('keydown', key, options);
  return () => {
    listening.abort();
    onAction = false;
    acted = null;
  };
}
