import { useCallback, useEffect, useRef, useState } from 'react';
import { formatError } from './errors.js';

// How long a read may take before the page says it is reading: a quicker answer
// shows at once, with nothing flashing before it.
export const READING_AFTER = 200;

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
//
// `subject` is what the component's reads are about at this render (an
// installation, a project, a release, a repository: any value compared with
// `Object.is`, null when they are about nothing chosen): a read is about the
// subject of the render that began it, and its reply is dropped when the
// subject has changed since, even while no read for the new one has begun, so
// that nothing read for one choice is shown under another. Such a read answers
// null to whoever awaits it and never fails.
//
// `useReads` also says whether a read has answered (`answered`, from the first
// reply applied until the subject changes) and whether the component should say
// it is reading (`reading`: a read is on its way, none has answered, and it has
// taken READING_AFTER ms). What has not been read is never shown as empty.
export function useReads(subject = null) {
  const sequence = useRef({ number: 0, newest: null, mounted: true, subject, pending: 0 });
  sequence.current.subject = subject;
  const [answeredFor, setAnsweredFor] = useState({ answered: false, subject });
  const [pending, setPending] = useState(false);
  useEffect(() => {
    const state = sequence.current;
    state.mounted = true;
    return () => {
      state.mounted = false;
    };
  }, []);
  const read = useCallback((fetch, apply) => {
    const state = sequence.current;
    state.number += 1;
    const number = state.number;
    const about = state.subject;
    state.pending += 1;
    if (state.mounted) setPending(true);
    const settle = () => {
      state.pending -= 1;
      if (state.pending === 0 && state.mounted) setPending(false);
    };
    let sent;
    try {
      sent = Promise.resolve(fetch());
    } catch (failure) {
      sent = Promise.reject(failure);
    }
    const answered = sent.then(
      (reply) => {
        settle();
        if (!Object.is(about, state.subject)) return null;
        if (number !== state.number) return state.newest;
        if (state.mounted) {
          apply(reply);
          setAnsweredFor((now) => (now.answered && Object.is(now.subject, about) ? now : { answered: true, subject: about }));
        }
        return reply;
      },
      (failure) => {
        settle();
        if (!Object.is(about, state.subject)) return null;
        if (number !== state.number) return state.newest;
        throw failure;
      },
    );
    state.newest = answered;
    return answered;
  }, []);
  const answered = answeredFor.answered && Object.is(answeredFor.subject, subject);
  return { read, answered, reading: useReadingAfter(pending && !answered) };
}

// Whether a component whose read is `waiting` (on its way, nothing answered yet)
// should say it is reading: once it has waited READING_AFTER ms. For a read that
// goes its own way (a poller's) as for the loader's.
export function useReadingAfter(waiting) {
  const [slow, setSlow] = useState(false);
  useEffect(() => {
    if (!waiting) {
      setSlow(false);
      return undefined;
    }
    const timer = setTimeout(() => setSlow(true), READING_AFTER);
    return () => clearTimeout(timer);
  }, [waiting]);
  return waiting && slow;
}

// The loader's read alone, for a component that shows its lists as it keeps them.
export function useListReader(subject = null) {
  return useReads(subject).read;
}

// What a page reads each time it is shown: `command`, a command of the client
// that takes no values, read through the loader above when the page is
// mounted; `initial` until it answers. A reply that comes after the page was
// left is dropped, a failure included; a failure goes to `onError` as its line
// and leaves the previous value. A new `revision` (the count of changes made
// elsewhere, sessions.js) reads it again, and only the newest read counts.
// Returns {value, answered, reading} (useReads).
export function useLoad(command, initial, onError, revision = 0) {
  const [value, setValue] = useState(initial);
  const { read, answered, reading } = useReads();
  useEffect(() => {
    let current = true;
    read(command, setValue).catch((failure) => {
      if (current) onError(formatError(failure));
    });
    return () => {
      current = false;
    };
  }, [read, command, onError, revision]);
  return { value, answered, reading };
}
