import { useEngineList } from '../useEngineList.js';

// The Plugins page. Its own panels are not built yet, so it shows the shell's
// frame only; the engine list it offers is already asked for each time the
// page is shown.
export function Plugins({ onError }) {
  useEngineList(onError);
  return null;
}
