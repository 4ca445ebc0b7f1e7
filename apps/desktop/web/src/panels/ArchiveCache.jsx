// The archive cache section of the maintenance panel, on the Settings page:
// sizes, quota and trimming.
import { commands } from '../commands.js';
import { storageTargetBytes, storageTargetRefusal, ZERO_QUOTA } from '../format.js';
import { GibField } from '../widgets.jsx';
import { cacheRows, trimStatus } from './maintenance.js';
import { MaintenancePanel, useMaintenance } from './MaintenanceSession.jsx';

export function ArchiveCache() {
  const session = useMaintenance('storage');
  if (!session) return null;
  return (
    <MaintenancePanel session={session}>
      {session.snapshot && (
        <CacheForm
          snapshot={session.snapshot}
          busy={session.action.busy}
          target={session.storageTarget}
          onTarget={session.setStorageTarget}
          onAction={(cacheAction, status) =>
            session.changeCache(async (before) => {
              const after = await commands.cache_policy(cacheAction);
              session.showCache(after);
              return cacheAction.kind === 'trim' ? trimStatus(before, after, cacheAction.bytes) : status;
            })
          }
        />
      )}
    </MaintenancePanel>
  );
}

function CacheForm({ snapshot, busy, target, onTarget, onAction }) {
  const rows = cacheRows(snapshot.cache);
  const bytes = storageTargetBytes(target);
  const refusal = storageTargetRefusal(bytes, target);
  return (
    <section className="panel" aria-labelledby="archive-cache-heading">
      <h3 id="archive-cache-heading">Archive cache</h3>
      {rows ? (
        <dl className="facts">
          {rows.map(([name, value]) => (
            <div key={name}>
              <dt>{name}</dt>
              <dd>{value}</dd>
            </div>
          ))}
        </dl>
      ) : (
        <p className="muted">{snapshot.cache_error ?? 'Cache information unavailable.'}</p>
      )}
      {snapshot.cache?.maximum_bytes === 0 && bytes !== 0 && <p className="muted">{ZERO_QUOTA}</p>}
      <p className="muted">
        Quotas limit new downloads. Trimming deletes only recognized cached archives and abandoned partials;
        installed engines are unaffected.
      </p>
      <GibField label="Storage target (GiB)" min="0" value={target} onChange={onTarget} refusal={refusal} />
      {bytes === 0 && <p className="muted">{ZERO_QUOTA}</p>}
      <div className="actions">
        <button
          type="button"
          disabled={busy || bytes === null}
          onClick={() => onAction({ kind: 'set_quota', bytes }, 'Quota saved.')}
        >
          Set quota
        </button>
        <button type="button" disabled={busy} onClick={() => onAction({ kind: 'clear_quota' }, 'Quota cleared.')}>
          Clear quota
        </button>
        <button
          type="button"
          disabled={busy || bytes === null}
          onClick={() => onAction({ kind: 'trim', bytes }, 'Cache trimmed.')}
        >
          Trim cache
        </button>
      </div>
    </section>
  );
}
