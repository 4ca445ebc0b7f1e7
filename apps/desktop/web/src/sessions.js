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
// jobs; a page reads the lists again when another source has changed them.
import { createContext, useCallback, useContext, useEffect, useSyncExternalStore } from 'react';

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
  return { install: createRelay(null), maintenance: createRelay(null), changes: createRelay({}) };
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
  const announce = useCallback(() => {
    const current = changes.get();
    changes.set({ ...current, [source]: (current[source] ?? 0) + 1 });
  }, [changes, source]);
  let others = 0;
  for (const [from, count] of Object.entries(counts)) if (from !== source) others += count;
  return { others, announce };
}
