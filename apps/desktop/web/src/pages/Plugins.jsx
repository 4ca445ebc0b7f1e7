import { useState } from 'react';
import { commands } from '../commands.js';
import { formatSize, formatVersionRequirement } from '../format.js';
import { PackageStoragePanel } from '../panels/PackageStorage.jsx';
import { distinctValues, filterPluginOffers, offerState } from '../panels/packages.js';
import { useEngineChoice } from '../panels/useEngineChoice.js';
import { ENGINE_CHANGES, useActivityEnds, useChanges } from '../sessions.js';
import { Reading } from '../Reading.jsx';
import { useLoad, useReadingAfter } from '../useLoad.js';
import {
  EngineSelector,
  KeptPlace,
  PackagePlanReview,
  StatusLine,
  TextInput,
  useKeptPlace,
  usePageAction,
} from '../widgets.jsx';

// The page's action that the session follows: the applying call of an install or
// a repair (its review is no activity).
const PLUGIN_COMMANDS = Object.freeze(['acquire_plugin']);
const INSTALLED_TEXT = 'Plugin package installed and verified.';
const REPAIRED_TEXT = 'Plugin package verified or repaired.';
// Whether the install confirmed last in this page load was a repair: an install
// that ends while the page is left is told by its own text when it is back.
let confirmedRepair = false;

// The selected offer's facts and its collapsed dependency, capability and
// module lines.
function OfferDetails({ offer }) {
  const m = offer.manifest;
  const native = offer.native;
  const dependencies = m.dependencies ?? [];
  const capabilities = m.capabilities ?? [];
  return (
    <>
      <h3>
        {m.display_name} {m.version}
      </h3>
      {m.description && <p>{m.description}</p>}
      <dl className="facts">
        <dt>Publisher</dt>
        <dd>{m.publisher} · Signed catalog</dd>
        <dt>Engine API</dt>
        <dd>{formatVersionRequirement(m.engine_api)}</dd>
        <dt>Native build</dt>
        <dd>
          {native.platform} / {native.architecture} / {native.configuration}
        </dd>
        <dt>Archive</dt>
        <dd>
          {formatSize(offer.archive_bytes)} download · {formatSize(offer.installed_bytes)} installed
        </dd>
        <dt>License</dt>
        <dd>{m.license}</dd>
      </dl>
      {offer.incompatibility && <p role="status">{offer.incompatibility}</p>}
      <details>
        <summary>Dependencies, capabilities, and modules</summary>
        <p>
          {dependencies.length === 0
            ? 'No authored dependencies.'
            : dependencies
                .map((d) => `${d.plugin} · ${d.mode} · ${formatVersionRequirement(d.version)}`)
                .join(' / ')}
        </p>
        {capabilities.length > 0 && <p>{capabilities.map((c) => c.id).join(', ')}</p>}
        {(m.modules ?? []).map((module) => (
          <p key={module.id}>
            {module.id} · {(module.hosts ?? []).join(', ')}
          </p>
        ))}
        <p>
          {native.engine_build} · {native.abi}
        </p>
        {(m.documentation ?? []).map((line) => (
          <p key={line}>{line}</p>
        ))}
      </details>
    </>
  );
}

// The selected offer and, online and where it fits the build, the review of its
// installation or repair and its proposal to a project.
function SelectedOffer({ offer, online, busy, onReview, onPropose }) {
  return (
    <div className="box" aria-label="Plugin details">
      <OfferDetails offer={offer} />
      {online && !offer.incompatibility && (
        <div className="actions">
          <button type="button" disabled={busy} onClick={onReview}>
            {offer.installed ? 'Review verification and repair' : 'Review installation'}
          </button>
          <button type="button" onClick={onPropose}>
            Add to a project
          </button>
        </div>
      )}
    </div>
  );
}

// The Plugins page: the signed plugin catalog for one engine build (online), the
// review and confirmation of an installation or repair by its plan's
// fingerprint, a proposal to a project, and the installed plugin packages.
// `repository` is the saved repository preference (null when none: offline).
// `repositoryLoaded`: the preference's read has answered; until then the page is
// not known to be offline.
export function Plugins({ repository = null, repositoryLoaded = true, onError, onNavigate, onProposeRequirement }) {
  const reading = useReadingAfter(!repositoryLoaded);
  const { others } = useChanges('packages');
  // Read again when the engines change, whoever changed them.
  const engineEnds = useActivityEnds(ENGINE_CHANGES);
  const installations = useLoad(commands.engine_list, [], onError, others + engineEnds).value;
  const online = repository !== null;

  const catalog = usePluginCatalog(installations);
  const { chosenEngine, offers, setOffers, review, setReview } = catalog;
  const [filters, setFilters] = useState(NO_FILTERS);
  const [selected, setSelected] = useState(null); // the selected offer's digest
  const [revision, setRevision] = useState(0);
  // An install confirmed on a page left meanwhile, or before a reload, keeps this
  // one busy until it ends, and how it ended is shown here.
  const { busy, error, status, run } = usePageAction(null, PLUGIN_COMMANDS, () => {
    setRevision((n) => n + 1);
    return confirmedRepair ? REPAIRED_TEXT : INSTALLED_TEXT;
  });

  const load = () =>
    run(async () => {
      setReview(null);
      const loaded = await commands.plugin_catalog(Number(chosenEngine), catalog.otherBuilds);
      setOffers(loaded);
      setFilters((current) => ({ ...current, category: '', publisher: '' }));
    });

  const offer = offers?.find((candidate) => candidate.digest === selected) ?? null;

  const select = (digest) => {
    setSelected(digest);
    setReview(null);
  };

  const startReview = () =>
    run(async () => {
      const repair = offer.installed;
      const { id, version } = offer.manifest;
      const plan = await commands.acquire_plugin(chosenEngine, id, version, null, repair);
      setReview({ plan, engine: chosenEngine, id, version, repair, digest: offer.digest });
    });

  // The review its confirmation closes keeps its room a moment, so that what is
  // below it does not slide under the pointer.
  const closed = useKeptPlace('.plan');
  const confirm = () => {
    closed.keep('review');
    return run(async () => {
      const { plan, engine: reviewed, id, version, repair, digest } = review;
      confirmedRepair = repair;
      await commands.acquire_plugin(reviewed, id, version, plan.fingerprint, repair);
      closed.left('review');
      setReview(null);
      setOffers((current) => current?.map((o) => (o.digest === digest ? { ...o, installed: true } : o)) ?? current);
      setRevision((n) => n + 1);
      return repair ? REPAIRED_TEXT : INSTALLED_TEXT;
    });
  };

  return (
    <>
      <section className="panel" aria-label="Plugin catalog">
        <h2>Plugin catalog</h2>
        {online ? (
          <CatalogSource catalog={catalog} installations={installations} busy={busy} onLoad={load} />
        ) : !repositoryLoaded ? (
          <Reading reading={reading} />
        ) : (
          <>
            <p>Configure an authenticated repository to discover packages. Installed versions remain available below.</p>
            <button type="button" onClick={() => onNavigate?.('Settings')}>
              Repository settings
            </button>
          </>
        )}
        {offers && (
          <OfferList offers={offers} filters={filters} onFilter={setFilters} selected={selected} onSelect={select} />
        )}
        {offer && (
          <SelectedOffer
            offer={offer}
            online={online}
            busy={busy}
            onReview={startReview}
            onPropose={() => onProposeRequirement?.({ plugin: offer.manifest.id, version: offer.manifest.version })}
          />
        )}
        {review ? (
          <PackagePlanReview plan={review.plan}>
            <button type="button" disabled={busy} onClick={confirm}>
              {review.repair ? 'Verify and repair' : 'Install package version'}
            </button>
          </PackagePlanReview>
        ) : (
          closed.place && <KeptPlace as="div" height={closed.place.height} onGone={closed.gone} />
        )}
        <StatusLine busy={busy} error={error} status={status} />
      </section>
      <PackageStoragePanel pluginsOnly revision={revision} />
    </>
  );
}

const NO_FILTERS = Object.freeze({ search: '', category: '', publisher: '' });

// What the catalog is loaded for (an engine, kept while it is still installed,
// and whether artifacts for other builds are included), the offers loaded and
// the plan under review: a change of either choice drops both.
function usePluginCatalog(installations) {
  const [otherBuilds, setOtherBuilds] = useState(false);
  const [offers, setOffers] = useState(null);
  const [review, setReview] = useState(null); // {plan, engine, id, version, repair, digest}
  const drop = () => {
    setOffers(null);
    setReview(null);
  };
  const [chosenEngine, changeEngine] = useEngineChoice(installations, drop);

  const changeOtherBuilds = (next) => {
    setOtherBuilds(next);
    drop();
  };

  return { chosenEngine, changeEngine, otherBuilds, changeOtherBuilds, offers, setOffers, review, setReview };
}

// The choices the catalog is loaded for, and its Load button.
function CatalogSource({ catalog, installations, busy, onLoad }) {
  return (
    <>
      <EngineSelector
        installations={installations}
        value={catalog.chosenEngine}
        onChange={catalog.changeEngine}
        disabled={busy}
      />
      <label className="check">
        <input
          type="checkbox"
          checked={catalog.otherBuilds}
          disabled={busy}
          onChange={(event) => catalog.changeOtherBuilds(event.target.checked)}
        />
        Include artifacts for other Engine builds
      </label>
      <button type="button" disabled={busy || catalog.chosenEngine === null} onClick={onLoad}>
        Load signed catalog
      </button>
    </>
  );
}

// The loaded offers, filtered by the search and the category and publisher
// chosen among theirs, each with its Details button.
function OfferList({ offers, filters, onFilter, selected, onSelect }) {
  const filter = (key) => (value) => onFilter((current) => ({ ...current, [key]: value }));
  const choice = (label, key, all) => (
    <label className="field">
      {label}
      <select value={filters[key]} onChange={(event) => filter(key)(event.target.value)}>
        <option value="">{all}</option>
        {distinctValues(offers, key).map((value) => (
          <option key={value} value={value}>
            {value}
          </option>
        ))}
      </select>
    </label>
  );
  const listed = filterPluginOffers(offers, filters);
  return (
    <>
      <label className="field">
        Search plugins
        <TextInput type="search" value={filters.search} onChange={filter('search')} />
      </label>
      {choice('Category', 'category', 'All categories')}
      {choice('Publisher', 'publisher', 'All publishers')}
      {listed.length === 0 ? (
        <p>No signed artifacts match the current selection.</p>
      ) : (
        <ul className="rows" aria-label="Signed artifacts">
          {listed.map((o) => (
            <li key={o.digest} className="row">
              <span>
                <strong>
                  {o.manifest.display_name} {o.manifest.version}
                </strong>{' '}
                <span className="muted">
                  {o.manifest.publisher} · {o.manifest.category} · {offerState(o)}
                </span>
              </span>{' '}
              <button type="button" aria-pressed={o.digest === selected} onClick={() => onSelect(o.digest)}>
                Details
              </button>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}
