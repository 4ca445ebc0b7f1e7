import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { busyWhile } from '../clicks.js';
import { commands } from '../commands.js';
import { formatSize } from '../format.js';
import { Reading } from '../Reading.jsx';
import { useActivities } from '../sessions.js';
import { useReads } from '../useLoad.js';
import { busyButton, FieldNote, StatusLine, usePageAction } from '../widgets.jsx';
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
  const { report, chosen, review, busy, waits } = inventory;
  const objects = objectsOfForm(report?.objects, pluginsOnly);
  const object = objects.find((candidate) => candidate.object === chosen) ?? null;
  const reclaimable = report?.reclaimable_bytes ?? 0;
  // The reclaimable size says why the collection waits.
  const reclaimableLine = useId();
  return (
    <section className="panel" aria-label={pluginsOnly ? 'Installed plugin packages' : 'Package storage'}>
      <div className="panel-head">
        <h2>{pluginsOnly ? 'Installed plugin packages' : 'Package storage'}</h2>
        <button type="button" onClick={inventory.refresh}>
          Refresh inventory
        </button>
      </div>
      {!pluginsOnly && report && <p id={reclaimableLine}>{formatSize(reclaimable)} reclaimable in the managed store.</p>}
      {report === null && <Reading reading={inventory.reading} />}
      {report && objects.length === 0 && <p>No installed {pluginsOnly ? 'plugin packages' : 'packages'}.</p>}
      {objects.length > 0 && (
        <label className="field">
          Installed package
          <select
            value={chosen}
            disabled={waits.review !== null}
            onChange={(event) => inventory.choose(event.target.value)}
          >
            <option value="">Select a package version</option>
            {objects.map((candidate) => (
              <option key={candidate.object} value={candidate.object}>
                {objectOption(candidate)}
              </option>
            ))}
          </select>
        </label>
      )}
      {/* A box of its own for each package version: its buttons are busy with
          their own presses, not with those of another version's. */}
      {object && <PackageDetails key={object.object} inventory={inventory} object={object} />}
      {!pluginsOnly && report && (
        <button
          type="button"
          {...busyButton(waits.review !== null, reclaimable === 0)}
          aria-describedby={
            waits.review !== null ? inventory.reviewWhy : reclaimable === 0 ? reclaimableLine : undefined
          }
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
// the panel's actions on them.
// The panel's command the session follows: a verification started on a page left
// meanwhile, or before a reload, keeps it busy and is told here when it ends.
const STORAGE_COMMANDS = Object.freeze(['verify_package']);
const VERIFIED = 'Installed package inventory verified.';

// What holds the store's actions, by the name of the panel's action that runs. The
// store takes a pin, a removal and a read of its inventory alone and shares its
// verifications, and none waits for another: an action pressed while one it
// cannot run beside runs waits, said beside it. Verifications of two versions
// run side by side; choosing and reviewing wait only for the removal its review's
// Apply started, until it has answered: another review would take its place, and
// its Cancel cannot call it back.
export const READING_INVENTORY = 'Reading the inventory; the store’s actions wait.';
export const VERIFYING = 'Verifying package files; pins and removals wait.';
export const PINNING = 'Changing a pin; the store’s other actions wait.';
export const REMOVING = 'Removing package objects; other actions wait.';
const HOLDING = { remove: REMOVING, pin: PINNING, verify: VERIFYING, read: READING_INVENTORY };
// What each kind of action waits for, in the order the line names them.
const VERIFY_WAITS_FOR = ['remove', 'pin', 'read'];
const CHANGE_WAITS_FOR = ['remove', 'pin', 'verify', 'read'];
const REVIEW_WAITS_FOR = ['remove'];

function usePackageInventory(revision) {
  const [report, setReport] = useState(null);
  const [chosen, setChosen] = useState('');
  const [review, setReview] = useState(null);
  const { busy, error, status, run, doing } = usePageAction(null, STORAGE_COMMANDS, () => VERIFIED);
  // A verification started elsewhere holds the store as one of this panel's does.
  const verifyingElsewhere = useActivities(STORAGE_COMMANDS).running;
  const holding = (kinds) =>
    kinds.find((what) => doing.includes(what) || (what === 'verify' && verifyingElsewhere)) ?? null;
  // The line of what holds each kind of action, null where nothing does.
  const line = (kinds) => HOLDING[holding(kinds)] ?? null;
  // A review waits while its removal runs: once the removal has answered, the
  // review has gone and another may open.
  const waits = {
    verify: line(VERIFY_WAITS_FOR),
    change: line(CHANGE_WAITS_FOR),
    review: review === null ? null : line(REVIEW_WAITS_FOR),
  };
  const reviewWhy = useId();

  const { read, reading } = useReads();
  const readInventory = useCallback(
    () => read(() => commands.maintain_packages(null, false, MAINTENANCE_LIMIT), setReport),
    [read],
  );

  // The panel's actions under way, each settled either way.
  const under = useRef(new Set());
  const start = useCallback(
    (work, what) => {
      const done = run(work, undefined, what);
      under.current.add(done);
      done.then(() => under.current.delete(done));
      return done;
    },
    [run],
  );

  useEffect(() => {
    start(readInventory, 'read');
  }, [start, readInventory, revision]);

  // "Refresh inventory" is busy from its press until its read has answered; what
  // holds the store when it is pressed is waited for first.
  const refresh = () =>
    busyWhile(async () => {
      while (under.current.size > 0) await Promise.all([...under.current]);
      await start(readInventory, 'read');
    });

  const choose = (name) => {
    setChosen(name);
    setReview(null);
  };

  const verify = (object) =>
    start(async () => {
      await commands.verify_package(object.digest);
      return VERIFIED;
    }, 'verify');

  const setPin = (object, pinned) =>
    start(async () => {
      await commands.pin_package(object.digest, pinned);
      await readInventory();
    }, 'pin');

  const apply = () =>
    start(async () => {
      const digest = review.kind === 'remove' ? review.digest : null;
      const applied = await commands.maintain_packages(digest, true, MAINTENANCE_LIMIT);
      setReview(null);
      await readInventory();
      return `${applied.removed.length} package objects removed.`;
    }, 'remove');

  return {
    report,
    reading,
    chosen,
    review,
    setReview,
    busy,
    waits,
    reviewWhy,
    error,
    status,
    refresh,
    choose,
    verify,
    setPin,
    apply,
  };
}

// The chosen package version with its protections and what can be done with it,
// and the line of what its buttons wait for.
function PackageDetails({ inventory, object }) {
  const { report, waits } = inventory;
  const pinned = object.retained_by.includes('pin');
  const why = useId();
  const described = (line) => (line !== null ? why : undefined);
  return (
    <div className="box" aria-label="Installed package details">
      <p>
        {object.id} · {object.version} · {formatSize(object.bytes)}
      </p>
      {protectionLine(object.retained_by) && <p>{protectionLine(object.retained_by)}</p>}
      <div className="actions">
        {object.current && (
          <button
            type="button"
            {...busyButton(waits.verify !== null)}
            aria-describedby={described(waits.verify)}
            onClick={() => inventory.verify(object)}
          >
            Verify files offline
          </button>
        )}
        {object.current && (
          <button
            type="button"
            {...busyButton(waits.change !== null)}
            aria-describedby={described(waits.change)}
            onClick={() => inventory.setPin(object, !pinned)}
          >
            {pinned ? 'Release pin' : 'Pin package'}
          </button>
        )}
        <button
          type="button"
          {...busyButton(waits.review !== null, !canReviewRemoval(report.objects, object.digest))}
          aria-describedby={described(waits.review)}
          onClick={() => inventory.setReview({ kind: 'remove', digest: object.digest })}
        >
          Review removal
        </button>
      </div>
      {/* Every action the box's buttons wait for holds its pin: that line says it. */}
      <FieldNote id={why} guide>
        {waits.change}
      </FieldNote>
    </div>
  );
}

function RemovalReview({ inventory }) {
  const { review, waits, reviewWhy } = inventory;
  return (
    <div className="box" role="group" aria-label="Removal review">
      <p>{REVIEW_TEXT[review.kind]}</p>
      <div className="actions">
        <button
          type="button"
          {...busyButton(waits.change !== null)}
          aria-describedby={waits.change !== null ? reviewWhy : undefined}
          onClick={inventory.apply}
        >
          Apply
        </button>
        <button
          type="button"
          {...busyButton(waits.review !== null)}
          aria-describedby={waits.review !== null ? reviewWhy : undefined}
          onClick={() => inventory.setReview(null)}
        >
          Cancel
        </button>
      </div>
      <FieldNote id={reviewWhy} guide>
        {waits.change}
      </FieldNote>
    </div>
  );
}
