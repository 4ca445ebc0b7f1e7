import { useEffect, useState } from 'react';
import { commands } from './commands.js';
import { formatError } from './errors.js';

// The engine list of a page, asked for each time the page is shown. A reply
// that comes after the page was left belongs to a page no longer shown and is
// dropped, a failure included; a failure goes to `onError` as its line.
export function useEngineList(onError) {
  const [engines, setEngines] = useState([]);
  useEffect(() => {
    let current = true;
    commands.engine_list().then(
      (list) => {
        if (current) setEngines(list);
      },
      (failure) => {
        if (current) onError(formatError(failure));
      },
    );
    return () => {
      current = false;
    };
  }, [onError]);
  return engines;
}
