import { formatLocalDate, installationLine, projectName } from './format.js';

export function Home({ projects, engines, onNavigate, onReviewProject }) {
  return (
    <>
      <section className="panel" aria-labelledby="recent-heading">
        <div className="panel-head">
          <h2 id="recent-heading">Recent projects</h2>
          <button type="button" onClick={() => onNavigate('Projects')}>
            Manage projects
          </button>
        </div>
        {projects.length === 0 ? (
          <p className="muted">Import a project or create one to get started.</p>
        ) : (
          <ul className="rows">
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
          </ul>
        )}
      </section>
      <section className="panel" aria-labelledby="engines-heading">
        <div className="panel-head">
          <h2 id="engines-heading">Engine installations</h2>
          <button type="button" onClick={() => onNavigate('Engine')}>
            Manage Engine
          </button>
        </div>
        {engines.length === 0 ? (
          <p className="muted">Install an Engine release from a trusted repository or register a local build.</p>
        ) : (
          <ul className="rows">
            {engines.map((installation) => (
              <li key={installation.id} className="row">
                {installationLine(installation)}
              </li>
            ))}
          </ul>
        )}
      </section>
    </>
  );
}
