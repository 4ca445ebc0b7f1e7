import { commands } from '../commands.js';
import { ReferenceProjects } from '../panels/ReferenceProjects.jsx';
import { useChanges } from '../sessions.js';
import { useLoad } from '../useLoad.js';

// The Samples page: the reference-project panel over samples and templates; a
// created project is shown on the Projects page.
export function Samples({ onError, onNavigate }) {
  const { others } = useChanges('packages');
  const installations = useLoad(commands.engine_list, [], onError, others);
  const preferences = useLoad(commands.repository_preferences, null, onError);
  return (
    <ReferenceProjects
      installations={installations}
      online={preferences !== null}
      onNavigate={onNavigate}
      onCreated={() => onNavigate('Projects')}
    />
  );
}
