import { useCallback, useEffect, useRef, useState } from 'react';
import { formatError } from './errors.js';

// The one loader of the page's lists. Replies arrive late and out of order: a
// list read when the page is shown, again after an action, again when an
// activity of an earlier page load ends, may answer in any order, and an older
// answer applied last would bring back what a newer one no longer holds (an
// unregistered engine, a forgotten project, the old default).
//
// `read(fetch, apply)` calls `fetch` (a function answering the list) and takes
// the next number of the component's sequence; its reply goes to `apply` only
// while no later read has begun and the component is still mounted. A read
// that an older one answers after a newer began (its reply or its failure)
// answers what the newest answers instead, so that whoever awaits it (an
// action's status, an error line) goes by the list as shown.
export function useListReader() {
  const sequence = useRef({ number: 0, newest: null, mounted: true });
  useEffect(() => {
    const state = sequence.current;
    state.mounted = true;
    return () => {
      state.mounted = false;
    };
  }, []);
  return useCallback((fetch, apply) => {
    const state = sequence.current;
    state.number += 1;
    const number = state.number;
    let sent;
    try {
      sent = Promise.resolve(fetch());
    } catch (failure) {
      sent = Promise.reject(failure);
    }
    const answered = sent.then(
      (reply) => {
        if (number !== state.number) return state.newest;
        if (state.mounted) apply(reply);
        return reply;
      },
      (failure) => {
        if (number !== state.number) return state.newest;
        throw failure;
      },
    );
    state.newest = answered;
    return answered;
  }, []);
}

// What a page reads each time it is shown: `command`, a command of the client
// that takes no values, read through the loader above when the page is
// mounted; `initial` until it answers. A reply that comes after the page was
// left is dropped, a failure included; a failure goes to `onError` as its line
// and leaves the previous value. A new `revision` (the count of changes made
// elsewhere, sessions.js) reads it again, and only the newest read counts.
export function useLoad(command, initial, onError, revision = 0) {
  const [value, setValue] = useState(initial);
  const read = useListReader();
  useEffect(() => {
    let current = true;
    read(command, setValue).catch((failure) => {
      if (current) onError(formatError(failure));
    });
    return () => {
      current = false;
    };
  }, [read, command, onError, revision]);
  return value;
}
