import { commands } from '../commands.js';
import { ReferenceProjects } from '../panels/ReferenceProjects.jsx';
import { ENGINE_CHANGES, useActivityEnds, useChanges } from '../sessions.js';
import { useLoad } from '../useLoad.js';

// The Samples page: the reference-project panel over samples and templates; a
// created project is shown on the Projects page. `repository` is the saved
// repository preference (null when none: the panel is offline then).
export function Samples({ repository = null, onError, onNavigate }) {
  const { others } = useChanges('packages');
  // Read again when the engines change, whoever changed them.
  const engineEnds = useActivityEnds(ENGINE_CHANGES);
  const installations = useLoad(commands.engine_list, [], onError, others + engineEnds).value;
  return (
    <ReferenceProjects
      installations={installations}
      online={repository !== null}
      onNavigate={onNavigate}
      onCreated={() => onNavigate('Projects')}
    />
  );
}
