import { useEffect, useState } from 'react';
import { formatError } from './errors.js';

// What a page reads once each time it is shown: `command`, a command of the
// client that takes no values, called when the page is mounted; `initial`
// until it answers. A reply that comes after the page was left belongs to a
// page no longer shown and is dropped, a failure included; a failure goes to
// `onError` as its line and leaves the previous value. A new `revision` (the
// count of changes made elsewhere, sessions.js) reads it again.
export function useLoad(command, initial, onError, revision = 0) {
  const [value, setValue] = useState(initial);
  useEffect(() => {
    let current = true;
    command().then(
      (reply) => {
        if (current) setValue(reply);
      },
      (failure) => {
        if (current) onError(formatError(failure));
      },
    );
    return () => {
      current = false;
    };
  }, [command, onError, revision]);
  return value;
}
