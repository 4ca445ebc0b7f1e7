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
// And one action per press: an action started from a control's activation marks
// that control busy at once, before React draws it so (`busyUntil`), until its
// answer; an activation of a busy control, or of one the page shows as disabled
// while keeping its focus (`aria-disabled`), starts nothing, and neither does a
// key held down on a control or pressed on it again within a double click's
// time. Answers are never held: what an action's end
// moves is kept in place by the page (widgets.jsx), not by a later answer.

// The longest double-click time desktops set by default: how long a place the
// pressed control left is kept for a second click (widgets.jsx), and how soon a
// key pressed again on a control is taken for the keyboard's double press.
export const DOUBLE_CLICK_MS = 500;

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

// Starts `work` (a function that gives a promise) for the activation being
// dispatched, unless its control starts nothing now (`refused`); the control is
// busy until the promise settles. Gives the promise, or null where nothing started.
export function busyWhile(work) {
  const control = activatedControl();
  if (refused(control)) return null;
  const settled = work();
  busyUntil(control, settled);
  return settled;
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
  const later = (event) => {
    if (event.detail > 1) return onAction || actionControl(event.target) !== null;
    if (event.type === 'mousedown' && event.detail === 1) onAction = actionControl(event.target) !== null;
    return false;
  };
  // The last activation of an action control from the keyboard: {control, at},
  // `at` in milliseconds of `performance`. The keyboard has no click count: a key
  // pressed again on the same control within a double click's time is the
  // keyboard's double press, and starts nothing, however fast the first answered.
  let keyed = null;
  const again = (control) =>
    keyed !== null && keyed.control === control && performance.now() - keyed.at < DOUBLE_CLICK_MS;
  // Space activates on its release: the release of a press taken away goes too.
  let spaceTaken = false;
  // The press too: a selector opens, and focus moves, on the press; and its
  // release, which would reach whatever took the control's place.
  const press = (event) => {
    if (later(event)) swallow(event);
  };
  const click = (event) => {
    if (later(event) || refused(actionControl(event.target))) swallow(event);
  };
  // A key held down repeats its keydown: Enter would activate the control again
  // at each. A key on a busy control starts nothing either.
  const key = (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    const control = actionControl(event.target);
    if (event.type === 'keyup') {
      if (event.key === ' ' && spaceTaken) swallow(event);
      spaceTaken = false;
      return;
    }
    if (control !== null && (event.repeat || refused(control) || again(control))) {
      swallow(event);
      if (event.key === ' ') spaceTaken = true;
    } else if (event.repeat && event.key === 'Enter' && closest(event.target, 'textarea, [contenteditable]') === null) {
      // Enter held in a field submits its form again at each repeat.
      swallow(event);
    } else if (control !== null) {
      keyed = { control, at: performance.now() };
    }
  };
  const listening = new AbortController();
  const options = { capture: true, signal: listening.signal };
  doc.addEventListener('mousedown', press, options);
  doc.addEventListener('mouseup', press, options);
  doc.addEventListener('click', click, options);
  doc.addEventListener('dblclick', swallow, options);
  doc.addEventListener('keydown', key, options);
  doc.addEventListener('keyup', key, options);
  return () => {
    listening.abort();
    onAction = false;
    keyed = null;
    spaceTaken = false;
  };
}
