import { commands } from '../commands.js';
import { alikeInstallations, formatLocalDate, installationLine, projectName } from '../format.js';
import { ENGINE_CHANGES, PROJECT_CHANGES, useActivityEnds, useChanges } from '../sessions.js';
import { Reading } from '../Reading.jsx';
import { useLoad } from '../useLoad.js';

const RECENT_PROJECTS = 5;
const NONE = [];

// A Home panel: its heading with one button that opens the page managing it.
// `load` is its list's read (useLoad): until it answers, the panel is no empty one.
function Section({ id, title, action, onAction, load, empty, children }) {
  return (
    <section className="panel" aria-labelledby={id}>
      <div className="panel-head">
        <h2 id={id}>{title}</h2>
        <button type="button" onClick={onAction}>
          {action}
        </button>
      </div>
      {!load.answered ? (
        <Reading reading={load.reading} />
      ) : empty ? (
        <p className="muted">{empty}</p>
      ) : (
        <ul className="rows">{children}</ul>
      )}
    </section>
  );
}

// The start page: the first projects of the list as recent ones and every
// engine installation, each panel with the button to the page managing it.
// Failures of its two loads go to the shell's error (`onError`). Both are read
// again when a command changes engines or projects while the page is shown,
// whoever started it (a page load before a reload too).
export function Home({ onNavigate, onReviewProject, onError }) {
  const { others } = useChanges('home');
  const engineEnds = useActivityEnds(ENGINE_CHANGES);
  const projectEnds = useActivityEnds(PROJECT_CHANGES);
  const engineLoad = useLoad(commands.engine_list, NONE, onError, others + engineEnds);
  const projectLoad = useLoad(commands.project_list, NONE, onError, others + projectEnds);
  const engines = engineLoad.value;
  const projects = projectLoad.value.slice(0, RECENT_PROJECTS);

  const alike = alikeInstallations(engines);
  return (
    <>
      <Section
        id="recent-heading"
        title="Recent projects"
        action="Manage projects"
        onAction={() => onNavigate('Projects')}
        load={projectLoad}
        empty={projects.length === 0 && 'Import a project or create one to get started.'}
      >
        {projects.map((project) => (
          <li key={project.id} className="row">
            <div>
              <strong>{projectName(project)}</strong>
              {project.last_launched != null && (
                <span className="muted"> Last opened {formatLocalDate(project.last_launched)}</span>
              )}
            </div>
            <button type="button" onClick={() => onReviewProject(project.id)}>
              Project readiness
            </button>
          </li>
        ))}
      </Section>
      <Section
        id="engines-heading"
        title="Engine installations"
        action="Manage Engine"
        onAction={() => onNavigate('Engine')}
        load={engineLoad}
        empty={engines.length === 0 && 'Install an Engine release from a trusted repository or register a local build.'}
      >
        {engines.map((installation) => (
          <li key={installation.id} className="row">
            {installationLine(installation)}
            {/* Copies of one release read alike: their id and folder tell them apart. */}
            {alike.has(installation.id) && (
              <>
                <span className="muted">
                  {' '}
                  #{installation.id} · {installation.managed ? 'Managed' : 'External'}
                </span>
                <span className="path"> {installation.binary_dir}</span>
              </>
            )}
          </li>
        ))}
      </Section>
    </>
  );
}
