import { useEffect, useRef } from 'react';
import { PollGuard } from './guard.js';

// Calls `command`, a command of the client that takes no values, at once and
// then every `interval` milliseconds while the component is mounted and
// `shown`; hiding stops the timer and drops the replies still on their way. Replies
// and failures reach `onReply` / `onFailure` only when the guard still accepts
// them. Returns the guard, so the component's own actions can mark themselves
// in flight. `again`, when given, is handed the poll and calls it whenever a poll
// should not wait for the timer; it returns the function that stops that.
export function usePoll(command, interval, onReply, onFailure, shown = true, again = null) {
  const guardRef = useRef(null);
  if (guardRef.current === null) guardRef.current = new PollGuard();
  const handlers = useRef({ onReply, onFailure });
  handlers.current = { onReply, onFailure };

  useEffect(() => {
    if (!shown) return undefined;
    const guard = guardRef.current;
    guard.show();
    const poll = () => {
      const ticket = guard.beginPoll();
      if (ticket === null) return;
      command().then(
        (reply) => {
          if (guard.accepts(ticket)) handlers.current.onReply(reply);
        },
        (failure) => {
          if (guard.accepts(ticket)) handlers.current.onFailure(failure);
        },
      );
    };
    poll();
    const timer = setInterval(poll, interval);
    const stopAgain = again?.(poll);
    return () => {
      clearInterval(timer);
      stopAgain?.();
      guard.hide();
    };
  }, [command, interval, shown, again]);

  return guardRef.current;
}
