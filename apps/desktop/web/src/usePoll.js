import { useEffect, useRef } from 'react';
import { PollGuard } from './guard.js';

// Calls `command`, a command of the client that takes no values, at once and
// then every `interval` milliseconds while the component is mounted and
// `shown`; hiding stops the timer and drops the replies still on their way. Replies
// and failures reach `onReply` / `onFailure` only when the guard still accepts
// them. Returns the guard, so the component's own actions can mark themselves
// in flight.
export function usePoll(command, interval, onReply, onFailure, shown = true) {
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
    return () => {
      clearInterval(timer);
      guard.hide();
    };
  }, [command, interval, shown]);

  return guardRef.current;
}
