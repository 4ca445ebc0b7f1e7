import { useEffect, useState } from 'react';
import { commands } from './commands.js';
import { formatError } from './errors.js';
import { usePoll } from './usePoll.js';
import { Alert, InDock, usePageAction } from './widgets.jsx';

const HEADINGS = {
  project: 'Project open request',
  project_plugins: 'Review project dependencies',
  workspace: 'Workspace navigation request',
};

// How long the answer to a link that named nothing stays, unless dismissed first.
export const NOTICE_MS = 8000;

function body(destination) {
  switch (destination.kind) {
    case 'project':
      return <p className="path">{destination.path}</p>;
    case 'project_plugins':
      return <p>Open the registered project’s dependency page.</p>;
    default:
      return <p>{destination.page}</p>;
  }
}

// Shows the oldest pending activation of the inbox and removes it with
// `activation_acknowledge`. Until it is acknowledged every poll returns the
// same one; after an acknowledgement the panel waits for the next poll. It comes
// at the window's foot (the dock), over the room the page keeps there for it, so
// that its coming, whenever another launch asks, moves nothing of the page from
// under the pointer.
//
// A link that named nothing ("unrecognised", which the inbox shows escaped and cut
// short) asks for nothing to open: it is acknowledged at once and answered by a
// notice that goes by itself after NOTICE_MS or on Dismiss, while the requests
// behind it show as usual.
export function Activation({ onOpen }) {
  const [activation, setActivation] = useState(null);
  const [notice, setNotice] = useState(null);

  const guard = usePoll(
    commands.activation_next,
    1000,
    (reply) => {
      const next = reply ?? null;
      setActivation(next);
      // A failed acknowledgement stays with its activation; a failed poll ends with a good one.
      setError((previous) => (previous && !previous.fromPoll && previous.id === next?.id ? previous : null));
    },
    (failure) => setError({ text: formatError(failure), fromPoll: true }),
  );
  const { busy, error, run, setError } = usePageAction(guard);

  function acknowledge(open) {
    const shown = activation;
    if (shown === null) return;
    run(
      async () => {
        const removed = await commands.activation_acknowledge(shown.id);
        if (!guard.shown) return;
        setActivation(null);
        // false: the queue's front is no longer this activation; nothing to open.
        if (removed === true && open) onOpen(shown.destination);
      },
      (text) => ({ text, fromPoll: false, id: shown.id }),
    );
  }

  const refused = activation?.destination.kind === 'unrecognised' ? activation : null;
  useEffect(() => {
    if (refused === null) return;
    setNotice((shown) => (shown?.id === refused.id ? shown : { id: refused.id, link: refused.destination.link }));
    acknowledge(false);
    // Each poll's reply is a new object: a failed acknowledgement is tried again on the next.
  }, [refused]);

  useEffect(() => {
    if (notice === null) return undefined;
    const timer = setTimeout(() => setNotice(null), NOTICE_MS);
    return () => clearTimeout(timer);
  }, [notice]);

  const noticeShown = notice && (
    <section className="panel activation link-notice" aria-label="Link not recognised">
      <p role="status">Link not recognised: {notice.link}</p>
      <div className="actions">
        <button type="button" onClick={() => setNotice(null)}>
          Dismiss
        </button>
      </div>
    </section>
  );

  if (activation === null || refused !== null) {
    return error || noticeShown ? (
      <InDock place="activation">
        {noticeShown}
        {error && <Alert>{error.text}</Alert>}
      </InDock>
    ) : null;
  }
  const destination = activation.destination;
  return (
    <InDock place="activation">
      {noticeShown}
      <section className="panel activation" aria-label="External activation">
        <h2>{Object.hasOwn(HEADINGS, destination.kind) ? HEADINGS[destination.kind] : HEADINGS.workspace}</h2>
        {body(destination)}
        {error && <Alert>{error.text}</Alert>}
        <div className="actions">
          <button type="button" disabled={busy} onClick={() => acknowledge(true)}>
            {destination.kind === 'workspace' ? 'Open workspace' : 'Review project'}
          </button>
          <button type="button" disabled={busy} onClick={() => acknowledge(false)}>
            Dismiss
          </button>
        </div>
      </section>
    </InDock>
  );
}
