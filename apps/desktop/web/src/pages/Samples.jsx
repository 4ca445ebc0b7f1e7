import { commands } from '../commands.js';
import { useLoad } from '../useLoad.js';

// The Samples page. Its own panels are not built yet, so it shows the shell's
// frame only; the engine list it offers is already asked for each time the
// page is shown.
export function Samples({ onError }) {
  useLoad(commands.engine_list, [], onError);
  return null;
}
