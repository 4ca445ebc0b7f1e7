import { useEffect, useRef } from 'react';
import { PollGuard } from './guard.js';

// Calls `command`, a command of the client that takes no values, at once and
// then every `interval` milliseconds while the component is mounted. Replies
// and failures reach `onReply` / `onFailure` only when the guard still accepts
// them. Returns the guard, so the component's own actions can mark themselves
// in flight.
export function usePoll(command, interval, onReply, onFailure) {
  const guardRef = useRef(null);
  if (guardRef.current === null) guardRef.current = new PollGuard();
  const handlers = useRef({ onReply, onFailure });
  handlers.current = { onReply, onFailure };

  useEffect(() => {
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
  }, [command, interval]);

  return guardRef.current;
}
