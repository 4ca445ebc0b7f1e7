import { useCallback, useEffect, useId, useState } from 'react';
import { commands } from '../commands.js';
import { formatSize } from '../format.js';
import { Reading } from '../Reading.jsx';
import { useReads } from '../useLoad.js';
import { StatusLine, usePageAction } from '../widgets.jsx';
import { canReviewRemoval, objectOption, objectsOfForm, protectionLine } from './packages.js';

// The interface always collects in steps of this many objects.
export const MAINTENANCE_LIMIT = 32;

const REVIEW_TEXT = {
  collect: 'Collect up to 32 unreferenced objects. Launcher checks protections again before removing files.',
  remove: 'Remove unreferenced copies of this package. Launcher checks protections again before removing files.',
};

// The package store's inventory with its pins, offline verification and
// removals. `pluginsOnly` gives the Plugins page's form (plugin packages, no
// garbage collection); otherwise every package and the collection. A change of
// `revision` reads the inventory again (the page installed something).
export function PackageStoragePanel({ pluginsOnly = false, revision = 0 }) {
  const inventory = usePackageInventory(revision);
  const { report, chosen, review, busy, run } = inventory;
  const objects = objectsOfForm(report?.objects, pluginsOnly);
  const object = objects.find((candidate) => candidate.object === chosen) ?? null;
  const reclaimable = report?.reclaimable_bytes ?? 0;
  // The reclaimable size says why the collection waits.
  const reclaimableLine = useId();
  return (
    <section className="panel" aria-label={pluginsOnly ? 'Installed plugin packages' : 'Package storage'}>
      <div className="panel-head">
        <h2>{pluginsOnly ? 'Installed plugin packages' : 'Package storage'}</h2>
        <button type="button" disabled={busy} onClick={() => run(inventory.readInventory)}>
          Refresh inventory
        </button>
      </div>
      {!pluginsOnly && report && <p id={reclaimableLine}>{formatSize(reclaimable)} reclaimable in the managed store.</p>}
      {report === null && <Reading reading={inventory.reading} />}
      {report && objects.length === 0 && <p>No installed {pluginsOnly ? 'plugin packages' : 'packages'}.</p>}
      {objects.length > 0 && (
        <label className="field">
          Installed package
          <select value={chosen} disabled={busy} onChange={(event) => inventory.choose(event.target.value)}>
            <option value="">Select a package version</option>
            {objects.map((candidate) => (
              <option key={candidate.object} value={candidate.object}>
                {objectOption(candidate)}
              </option>
            ))}
          </select>
        </label>
      )}
      {object && <PackageDetails inventory={inventory} object={object} />}
      {!pluginsOnly && report && (
        <button
          type="button"
          disabled={busy || reclaimable === 0}
          aria-describedby={reclaimable === 0 ? reclaimableLine : undefined}
          onClick={() => inventory.setReview({ kind: 'collect' })}
        >
          Review garbage collection
        </button>
      )}
      {review && <RemovalReview inventory={inventory} />}
      <StatusLine busy={busy} error={inventory.error} status={inventory.status} />
    </section>
  );
}

// The inventory the panel shows, the package version chosen in it, the removal
// under review ({kind: 'collect'} or {kind: 'remove', digest}, null for none) and
// the panel's actions on them, one at a time.
// The panel's command the session follows: a verification started on a page left
// meanwhile, or before a reload, keeps it busy and is told here when it ends.
const STORAGE_COMMANDS = Object.freeze(['verify_package']);
const VERIFIED = 'Installed package inventory verified.';

function usePackageInventory(revision) {
  const [report, setReport] = useState(null);
  const [chosen, setChosen] = useState('');
  const [review, setReview] = useState(null);
  const { busy, error, status, run } = usePageAction(null, STORAGE_COMMANDS, () => VERIFIED);

  const { read, reading } = useReads();
  const readInventory = useCallback(
    () => read(() => commands.maintain_packages(null, false, MAINTENANCE_LIMIT), setReport),
    [read],
  );

  useEffect(() => {
    run(readInventory);
  }, [run, readInventory, revision]);

  const choose = (name) => {
    setChosen(name);
    setReview(null);
  };

  const verify = (object) =>
    run(async () => {
      await commands.verify_package(object.digest);
      return VERIFIED;
    });

  const setPin = (object, pinned) =>
    run(async () => {
      await commands.pin_package(object.digest, pinned);
      await readInventory();
    });

  const apply = () =>
    run(async () => {
      const digest = review.kind === 'remove' ? review.digest : null;
      const applied = await commands.maintain_packages(digest, true, MAINTENANCE_LIMIT);
      setReview(null);
      await readInventory();
      return `${applied.removed.length} package objects removed.`;
    });

  return { report, reading, chosen, review, setReview, busy, error, status, run, readInventory, choose, verify, setPin, apply };
}

// The chosen package version with its protections and what can be done with it.
function PackageDetails({ inventory, object }) {
  const { busy, report } = inventory;
  const pinned = object.retained_by.includes('pin');
  return (
    <div className="box" aria-label="Installed package details">
      <p>
        {object.id} · {object.version} · {formatSize(object.bytes)}
      </p>
      {protectionLine(object.retained_by) && <p>{protectionLine(object.retained_by)}</p>}
      <div className="actions">
        {object.current && (
          <button type="button" disabled={busy} onClick={() => inventory.verify(object)}>
            Verify files offline
          </button>
        )}
        {object.current && (
          <button type="button" disabled={busy} onClick={() => inventory.setPin(object, !pinned)}>
            {pinned ? 'Release pin' : 'Pin package'}
          </button>
        )}
        <button
          type="button"
          disabled={busy || !canReviewRemoval(report.objects, object.digest)}
          onClick={() => inventory.setReview({ kind: 'remove', digest: object.digest })}
        >
          Review removal
        </button>
      </div>
    </div>
  );
}

function RemovalReview({ inventory }) {
  const { busy, review } = inventory;
  return (
    <div className="box" role="group" aria-label="Removal review">
      <p>{REVIEW_TEXT[review.kind]}</p>
      <div className="actions">
        <button type="button" disabled={busy} onClick={inventory.apply}>
          Apply
        </button>
        <button type="button" disabled={busy} onClick={() => inventory.setReview(null)}>
          Cancel
        </button>
      </div>
    </div>
  );
}
