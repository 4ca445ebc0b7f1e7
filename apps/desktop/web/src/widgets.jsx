// Controls the pages share: the path picker button, the busy and status line
// with its one-action-at-a-time helper, the engine selector and the package
// plan review.
import { useCallback, useRef, useState } from 'react';
import { invoke } from './bridge.js';
import { formatError } from './errors.js';
import { engineOptionLabel, formatSize } from './format.js';

// Opens the native chooser of `kind`; a chosen path goes to `onPath`, a
// cancelled chooser changes nothing, a failure goes to `onError`.
export function BrowseButton({ kind, label = 'Browse…', onPath, onError, disabled = false }) {
  const [selecting, setSelecting] = useState(false);
  async function pick() {
    setSelecting(true);
    try {
      const path = await invoke('pick_native_path', { kind });
      if (typeof path === 'string') onPath(path);
    } catch (failure) {
      onError(formatError(failure));
    } finally {
      setSelecting(false);
    }
  }
  return (
    <button type="button" disabled={disabled || selecting} onClick={pick}>
      {selecting ? 'Selecting…' : label}
    </button>
  );
}

// A page's busy flag, error and status text. `run` allows one action at a
// time: it clears both texts, sets busy, runs the action and shows its
// formatted failure; an action may return a status text to show.
export function usePageAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [status, setStatus] = useState(null);
  const running = useRef(false);

  const run = useCallback(async (action) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    setStatus(null);
    try {
      const text = await action();
      if (typeof text === 'string') setStatus(text);
    } catch (failure) {
      setError(formatError(failure));
    } finally {
      running.current = false;
      setBusy(false);
    }
  }, []);

  return { busy, error, status, run, setError, setStatus };
}

export function StatusLine({ busy, error, status }) {
  return (
    <>
      {error && (
        <div className="alert error" role="alert">
          {error}
        </div>
      )}
      {busy ? <p role="status">Working…</p> : status ? <p role="status">{status}</p> : null}
    </>
  );
}

// `value` is an installation id or null; only installations with a build are offered.
export function EngineSelector({ installations, value, onChange, disabled = false }) {
  const usable = (installations ?? []).filter((installation) => installation.build);
  return (
    <label className="field">
      Engine installation
      <select
        value={value === null || value === undefined ? '' : String(value)}
        disabled={disabled}
        onChange={(event) => onChange(event.target.value === '' ? null : Number(event.target.value))}
      >
        <option value="">Select an Engine installation</option>
        {usable.map((installation) => (
          <option key={installation.id} value={String(installation.id)} title={installation.binary_dir}>
            {engineOptionLabel(installation)}
          </option>
        ))}
      </select>
    </label>
  );
}

// A NativePackagePlan {download_bytes, installed_bytes, plugins: [{id, version, requires}]};
// the page puts its confirmation button inside as children.
export function PackagePlanReview({ plan, children }) {
  return (
    <section className="panel plan" aria-label="Review package plan">
      <h3>Review package plan</h3>
      <p>
        {formatSize(plan.download_bytes)} estimated download · {formatSize(plan.installed_bytes)} additional package
        content
      </p>
      <ul className="rows">
        {(plan.plugins ?? []).map((plugin) => (
          <li key={`${plugin.id}@${plugin.version}`}>
            {plugin.id} <strong>{plugin.version}</strong>
            {plugin.requires?.length > 0 && <span className="muted"> Requires {plugin.requires.join(', ')}</span>}
          </li>
        ))}
      </ul>
      {children}
    </section>
  );
}
