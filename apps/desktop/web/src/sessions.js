// What outlives a page: the flows the shell keeps for the whole run (the signed
// install, the maintenance panel's state), the record of changes that other
// pages follow, and the session's activities.
//
// A flow's owner is a component the shell mounts once; it renders nothing and
// hands its current value (state and actions) to a relay, from which the views
// that the pages mount read it. A page that is left takes its views along, and the
// flow goes on: a running install keeps its progress, the panel its snapshot.
//
// `changes` counts, per source, the commands that changed engines, projects or
// jobs; a page reads the lists again when another source has changed them. An
// action that ends after the page that started it was left counts as another
// source's: the page built afresh meanwhile has not seen its change.
//
// `activities` holds the session's recent activities as the shell keeps them (the
// lifecycle status's "recent": each by its command, running or ended with its
// result or error), whoever started them: this page load, an earlier one (a
// reload, a restarted web process) or another window. The pages follow them by
// the names of their commands (`useActivities`):
//   - a page is busy while an activity of its commands runs, or a call of one of
//     them by this page load is on its way (commands.js counts those, so that a
//     page opened again is busy before the next status lists it);
//   - an activity of its commands that ended is the page's to show until it has
//     been shown once (`unseen`, `see`): at once when the page is shown, else when
//     it is next shown, also after a reload (the ids shown are kept in the
//     session's storage); what the page's own action showed from its answer is
//     taken as shown (`claim`);
//   - the end of an activity of the commands that change what a page shows has it
//     read that again (`onEnded`).
import { createContext, useCallback, useContext, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { sessionStore } from './bridge.js';
import { callsOnTheirWay } from './commands.js';
import { createRelay } from './relay.js';

export { createRelay };

export function useRelay(relay) {
  return useSyncExternalStore(relay.subscribe, relay.get, relay.get);
}

// An owner hands its value of this render to its views; gone, it hands none.
export function usePublish(relay, value) {
  useEffect(() => {
    relay.set(value);
  });
  useEffect(() => () => relay.set(null), [relay]);
}

export function createSessions() {
  return {
    install: createRelay(null),
    maintenance: createRelay(null),
    changes: createRelay({}),
    activities: createActivities(),
  };
}

// A page or panel rendered alone (a test, a build of one page) gets a set of its own.
export const Sessions = createContext(createSessions());

export function useSessions() {
  return useContext(Sessions);
}

// `source` announces that it changed engines, projects or jobs; the number is how
// many changes every other source has announced, which is what `source` follows.
export function useChanges(source) {
  const { changes } = useSessions();
  const counts = useRelay(changes);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const announce = useCallback(() => {
    const current = changes.get();
    const from = mounted.current ? source : `${source} (left)`;
    changes.set({ ...current, [from]: (current[from] ?? 0) + 1 });
  }, [changes, source]);
  let others = 0;
  for (const [from, count] of Object.entries(counts)) if (from !== source) others += count;
  return { others, announce };
}

// The ids of the activities whose outcome a page has shown, kept in the session's
// storage for the page loads after this one.
const SHOWN = 'qel.shownActivities';

function storedShown() {
  try {
    const ids = JSON.parse(sessionStore(globalThis)?.getItem(SHOWN) ?? '[]');
    return Array.isArray(ids) ? ids.filter(Number.isSafeInteger) : [];
  } catch {
    return [];
  }
}

// How many statuses a claim waits for the activity it names to be listed as ended:
// the shell ends an activity before it answers, so the next one lists it.
const CLAIM_READS = 1;

// A record as the store already holds it (`known`, the same id) when the status
// says nothing new of it; else the status's, with the outcome the store was told
// before when the status leaves it out (it ended at or before `told`).
function followed(record, known, told) {
  const ended = record.ended ?? 0;
  const toldBefore = record.state === 'ended' && ended > 0 && ended <= told;
  if (!known) return record;
  const same =
    known.state === record.state &&
    known.cancel_requested === record.cancel_requested &&
    (known.ended ?? 0) === ended &&
    known.label === record.label &&
    JSON.stringify(known.progress ?? null) === JSON.stringify(record.progress ?? null);
  if (same && (record.state !== 'ended' || toldBefore)) return known;
  return toldBefore ? { ...record, result: known.result, error: known.error } : record;
}

const sameIds = (a, b) => a.length === b.length && a.every((id, index) => id === b[index]);
const sameRecords = (a, b) =>
  a === b || (a !== null && b !== null && a.length === b.length && a.every((record, index) => record === b[index]));

// The store of the session's activities: {records, shown, answered}, `records` null
// until the first status has been read, `shown` the ids shown, `answered` the ids
// listed as running whose command has answered since. `take` reads a status's
// "recent" list, `see` marks ids shown, `claim` marks as shown the activities of
// `names` newer than `floor` that end by the next few reads (what a page's own
// action showed from its answer).
//
// Each outcome is sent once: `since` is the end number (the records' `ended`) up to
// which the store has the outcomes, which the next status read sends; the status
// leaves those out and the store keeps them from before.
export function createActivities() {
  const relay = createRelay({ records: null, shown: storedShown(), answered: [] });
  let claims = [];
  let told = 0;
  const publish = (records, shown, answered = []) => {
    const current = relay.get();
    if (sameRecords(records, current.records) && sameIds(shown, current.shown) && sameIds(answered, current.answered))
      return;
    if (!sameIds(shown, current.shown)) sessionStore(globalThis)?.setItem(SHOWN, JSON.stringify(shown));
    relay.set({ records, shown, answered });
  };
  const applyClaims = (records, shown) => {
    const taken = new Set(shown);
    claims = claims.filter((claim) => {
      const ids = records
        .filter((record) => record.state === 'ended' && record.id > claim.floor && claim.names.includes(record.command))
        .map((record) => record.id);
      for (const id of ids) taken.add(id);
      claim.reads += 1;
      return ids.length === 0 && claim.reads <= CLAIM_READS;
    });
    return [...taken].sort((a, b) => a - b);
  };
  return {
    get: relay.get,
    subscribe: relay.subscribe,
    since: () => told,
    take(recent) {
      const known = new Map((relay.get().records ?? []).map((record) => [record.id, record]));
      const records = (Array.isArray(recent) ? recent : []).map((record) =>
        followed(record, known.get(record.id), told),
      );
      for (const record of records) told = Math.max(told, record.ended ?? 0);
      // Only ids still kept by the shell need remembering.
      const kept = new Set(records.map((record) => record.id));
      const shown = applyClaims(records, relay.get().shown).filter((id) => kept.has(id));
      publish(records, shown);
    },
    see(ids) {
      const { records, shown, answered } = relay.get();
      publish(records, [...new Set([...shown, ...ids])].sort((a, b) => a - b), answered);
    },
    claim(names, floor) {
      claims.push({ names, floor, reads: 0 });
      const { records, shown, answered } = relay.get();
      if (records !== null) publish(records, applyClaims(records, shown), answered);
    },
    // A call of one of `names` by this page load was answered: the activities of
    // them that the last status listed as running have ended (the shell ends an
    // activity before it answers), until the next status says how they stand.
    answer(names) {
      const { records, shown, answered } = relay.get();
      const ended = (records ?? [])
        .filter((record) => record.state === 'running' && names.includes(record.command))
        .map((record) => record.id);
      if (ended.length > 0) publish(records, shown, [...new Set([...answered, ...ended])]);
    },
  };
}

// The highest activity id known, 0 before any.
export function lastActivityId({ records }) {
  return (records ?? []).reduce((highest, record) => Math.max(highest, record.id), 0);
}

const ofNames = (records, names) => (records ?? []).filter((record) => names.includes(record.command));

// Whether an activity of `names` runs, or a call of one of them is on its way
// (`onTheirWay`, commands.js).
export function activityRunning(state, onTheirWay, names) {
  return (
    ofNames(state.records, names).some((record) => record.state === 'running' && !state.answered.includes(record.id)) ||
    names.some((name) => (onTheirWay[name] ?? 0) > 0)
  );
}

// The newest ended activity of `names` that no page has shown, or null.
export function unseenActivity(state, names) {
  const ended = ofNames(state.records, names).filter(
    (record) => record.state === 'ended' && !state.shown.includes(record.id),
  );
  return ended.length > 0 ? ended[ended.length - 1] : null;
}

// The activities of the commands `names` as a page follows them: `running`,
// `unseen` and `see(id)` (above), `cancelRequested` while one that runs was asked
// to cancel (also by the page before a reload), `progress` the last progress the
// newest one that runs reported as the shell keeps it (null when none: a page that
// takes its progress up starts from it; {line} for a command that has no progress
// channel); `onEnded` is called each time one of them ends
// that the page knew running, or that ended between two reads of the status.
export function useActivities(names, onEnded = null) {
  const { activities } = useSessions();
  const state = useRelay(activities);
  const onTheirWay = useRelay(callsOnTheirWay);
  const mine = ofNames(state.records, names);
  const key = mine.map((record) => `${record.id}:${record.state}`).join(' ');
  const ended = useRef(onEnded);
  ended.current = onEnded;
  const known = useRef(null);
  useEffect(() => {
    const before = known.current;
    known.current = state.records === null ? null : new Map(mine.map((record) => [record.id, record.state]));
    if (before === null || known.current === null) return;
    const ends = [...before].some(([id, was]) => was === 'running' && known.current.get(id) !== 'running');
    const newlyEnded = mine.some((record) => record.state === 'ended' && !before.has(record.id));
    if (ends || newlyEnded) ended.current?.();
    // The records of `names` are what changes.
  }, [key, state.records === null]);
  const see = useCallback((id) => activities.see([id]), [activities]);
  const runningNow = mine.filter((record) => record.state === 'running');
  return {
    running: activityRunning(state, onTheirWay, names),
    progress: runningNow.length > 0 ? (runningNow[runningNow.length - 1].progress ?? null) : null,
    cancelRequested: mine.some((record) => record.state === 'running' && record.cancel_requested === true),
    unseen: unseenActivity(state, names),
    see,
  };
}

// How many activities of `names` ended while the component was shown: a revision
// for what it reads (useLoad), raised each time one ends.
export function useActivityEnds(names) {
  const [ends, setEnds] = useState(0);
  useActivities(names, () => setEnds((count) => count + 1));
  return ends;
}

// The commands that change the registered engines, and those that change the
// registered projects: what shows either reads it again when one of them ends.
export const ENGINE_CHANGES = Object.freeze([
  'engine_register',
  'engine_default',
  'engine_unregister',
  'distribution_install',
  'maintenance_replace',
  'maintenance_uninstall',
  'maintenance_removal',
  'maintenance_recover',
]);
export const PROJECT_CHANGES = Object.freeze([
  'project_import',
  'project_relocate',
  'project_pin',
  'project_favorite',
  'project_forget',
  'create_reference_project',
  'maintenance_migrate',
]);
