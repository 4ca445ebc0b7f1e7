// What outlives a page: the flows the shell keeps for the whole run (the signed
// install, the maintenance panel's state) and the record of changes that other
// pages follow.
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
// `running` counts, per source, the actions of this page load that are still on
// their way, so that a page left and opened again finds its buttons busy until
// they end. `inherited` holds the activities that were running before this page
// load began (a reload, a restarted web process): their labels from the first
// lifecycle status, each dropped for good once it no longer runs. Nothing of this
// page load answers for them, so the pages that own their labels keep busy while
// they run and read their lists again when they end.
import { createContext, useCallback, useContext, useEffect, useRef, useSyncExternalStore } from 'react';
import { sessionStore } from './bridge.js';

export function createRelay(initial) {
  let value = initial;
  const listeners = new Set();
  return {
    get: () => value,
    set(next) {
      if (Object.is(next, value)) return;
      value = next;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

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
    running: createRelay({}),
    inherited: createRelay(null),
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

// One more (`step` 1) or one fewer (-1) action of `source` on its way.
export function countRunning(running, source, step) {
  const current = running.get();
  const count = (current[source] ?? 0) + step;
  const next = { ...current };
  if (count > 0) next[source] = count;
  else delete next[source];
  running.set(next);
}

// Whether an action of `source` started by an earlier instance of its page is on
// its way.
export function useRunning(source) {
  const { running } = useSessions();
  const counts = useRelay(running);
  return source !== null && (counts[source] ?? 0) > 0;
}

// The inherited activities once `active` (a lifecycle status's list) is read:
// the first read takes every running label with its count; later reads keep a
// label only while it runs, never at more than it ran before, and add none.
export function inheritActivities(inherited, active) {
  const running = new Map((active ?? []).map((activity) => [activity.label, activity.count]));
  if (inherited === null) return Object.fromEntries(running);
  const next = {};
  for (const [label, count] of Object.entries(inherited)) {
    const now = running.get(label) ?? 0;
    if (now > 0) next[label] = Math.min(count, now);
  }
  return next;
}

// Whether any of `labels` is an inherited activity that still runs; `onEnded` is
// called each time one of them ends.
export function useInherited(labels, onEnded) {
  const { inherited } = useSessions();
  const current = useRelay(inherited);
  const runs = current === null ? [] : labels.filter((label) => Object.hasOwn(current, label));
  const key = runs.join('\n');
  const ended = useRef(onEnded);
  ended.current = onEnded;
  const ran = useRef(runs);
  useEffect(() => {
    if (ran.current.some((label) => !runs.includes(label))) ended.current?.();
    ran.current = runs;
    // The labels themselves are what changes.
  }, [key]);
  return runs.length > 0;
}

// What a page load notes for the next one in the session's storage, for an
// action whose end or outcome no lifecycle activity tells: a mark that it was on
// its way, holding what the next page load needs to follow it.

// A "Verify and save" on its way; the mark holds when it began, in milliseconds
// of the page's clock.
export const REPOSITORY_SAVE = 'qel.repositorySave';
// A signed install on its way; the mark holds the highest registry id the page
// knew of when it began.
export const INSTALL_FROM = 'qel.installFrom';

// Marks `name` with `value` (a text), or lets the mark go when `value` is null.
export function markSession(name, value) {
  if (value !== null) sessionStore(globalThis)?.setItem(name, value);
  else sessionStore(globalThis)?.removeItem(name);
}

// The value `name` is marked with, or null when it is not marked.
export function sessionMark(name) {
  return sessionStore(globalThis)?.getItem(name) ?? null;
}
