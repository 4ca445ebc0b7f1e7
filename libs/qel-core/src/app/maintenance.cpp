/*
 * Turns the stored record of a managed installation into checks, update listings and replacement
 * installs. Each operation on one installation starts from an intent: the registry row, its
 * journal job and the documents decoded from that job. Verification compares the intent with the
 * tree on disk, while listings and upgrades also fetch the signed baseline release and the
 * channel's catalog. Repair and upgrade hand the work to the engine installation code with a hook
 * that reads the intent again just before installing. Moving project pins first verifies the
 * destination, then takes the installation lock and confirms that the destination is unchanged
 * before writing.
 */
#include "qel/core/app/maintenance.hpp"

#include <set>
#include <tuple>

#include "qel/base/decode.hpp"
#include "qel/base/record.hpp"
#include "qel/core/app/application.hpp"
#include "qel/core/app/engine_installation.hpp"
#include "qel/core/project/manifest.hpp"
#include "qel/core/project_manager/manager.hpp"
#include "qel/distribution/recovery/inspect.hpp"
#include "qel/storage/projects.hpp"

namespace qel::core {

namespace maintenance {

namespace model = distribution::model;

// Both refusals built here carry ErrorCode::Blocked, whereas failures from the store, the provider
// or the lock are wrapped with their own error.
MaintenanceError MaintenanceError::no_journal(std::int64_t registry_id) {
  return MaintenanceError(OwnFailure<"managed installation has no completed authenticated journal: ",
                                     errors::ErrorCode::Blocked>{std::to_string(registry_id)});
}
MaintenanceError MaintenanceError::identity(std::string text) {
  return MaintenanceError(OwnFailure<"maintenance identity mismatch: ", errors::ErrorCode::Blocked>{std::move(text)});
}

// Gathers what the registry and the journal say about one installation without looking at its tree
// on disk. A failed store lookup and a missing job are kept apart: the first passes the store's
// error on, the second becomes the no_journal refusal. Callers can therefore rely on each field of
// a returned Intent having been read and decoded.
Result<Intent> read_intent(const storage::Store& store, std::int64_t registry_id) {
  auto job = storage::installation_jobs::managed_installation_job(store, registry_id);
  if (!job) return std::unexpected(MaintenanceError(std::move(job.error())));
  if (!*job) return std::unexpected(MaintenanceError::no_journal(registry_id));
  auto registration = storage::installations::get(store, registry_id);
  if (!registration) return std::unexpected(MaintenanceError(std::move(registration.error())));

  // This reference points into the job, which is moved into the Intent below, so the id must be
  // checked before that move and not used after it.
  const std::string& id = (*job)->id;
  const auto uuid = install::canonical_journal_id(id);
  if (!uuid)
    return std::unexpected(MaintenanceError::identity(
        uuid.error() == install::JournalIdFault::NotUuid ? "invalid UUID"
                                                         : "invalid canonical UUID"));

  // The target and component list come from the journal's own documents, not from the registry
  // row. Later comparisons therefore run against what was recorded when the installation was made.
  auto documents = install::journal_documents(**job);
  if (!documents) return std::unexpected(MaintenanceError(std::move(documents.error())));
  return Intent{registry_id, std::move(*registration),     std::move(**job),
                *uuid,       std::move(documents->target), std::move(documents->components)};
}

bool is_update(const model::BuildManifest& installed, const model::CatalogEntry& entry) {
  const auto have = project::version(installed.version);
  const auto offered = project::version(entry.version);
  if (!have || !offered) return false;
  if (entry.platform != installed.platform || entry.architecture != installed.architecture ||
      entry.configuration != installed.configuration)
    return false;
  if (offered->major != have->major) return false;
  // The tuple compares minor first and patch only on a tie, so 1.5.0 beats 1.4.9 because (5, 0) is
  // greater than (4, 9).
  return std::tie(offered->minor, offered->patch) > std::tie(have->minor, have->patch);
}

// Makes sure an upgrade does not take away an entry point the user has. Entry points are matched
// by name, so the replacement may serve one from a different component, provided that component is
// among the new ones.
Result<void> check_entry_points(const model::BuildManifest& installed, const model::BuildManifest& replacement,
                                std::span<const std::string> installed_components,
                                std::span<const std::string> new_components) {
  const auto contains = [](std::span<const std::string> ids, const std::string& id) {
    for (const std::string& candidate : ids)
      if (candidate == id) return true;
    return false;
  };
  // The map is ordered by name, which is the order the refusal names.
  for (const auto& [name, entry] : installed.entry_points) {
    // A build manifest can name entry points of components that were not selected here; those were
    // never available in this installation, so losing them does not block the upgrade.
    if (!contains(installed_components, entry.component)) continue;
    const auto kept = replacement.entry_points.find(name);
    if (kept == replacement.entry_points.end() || !contains(new_components, kept->second.component))
      return std::unexpected(MaintenanceError::identity("upgrade does not preserve selected entry point: " + name));
  }
  return {};
}

}  // namespace maintenance

namespace {

namespace fs = std::filesystem;
namespace model = distribution::model;
using maintenance::MaintenanceError;

}  // namespace

maintenance::Result<maintenance::Intent> maintenance::maintenance_intent(const Application& app, std::int64_t registry_id) {
  return maintenance::read_intent(app.store(), registry_id);
}

// Reports two kinds of trouble differently. If the lock, the intent or the pooled call fails, the
// function returns an error. If the inspection itself fails or finds a different identity, it
// still returns a result, with the text in its error field and no manifest or report assigned.
maintenance::Result<maintenance::VerificationResult> maintenance::verify_managed(const Application& app, std::int64_t registry_id) {
  // Held until the inspection has finished, so no workflow changes the tree under it.
  auto lock = install::installation_lock(app.paths().data);
  if (!lock) return std::unexpected(MaintenanceError(std::move(lock.error())));
  // The intent is read after the lock is taken, so the registry row and the tree it is compared
  // with belong to the same state.
  auto intent = maintenance::read_intent(app.store(), registry_id);
  if (!intent) return std::unexpected(std::move(intent.error()));

  const fs::path root = install::managed_root(app.paths().data);
  // The inspection runs on the app's blocking pool. The lambda borrows root and intent by
  // reference, which works because this function waits for its result before going on. The value
  // has two layers: the outer one says whether the pooled call worked, the inner one whether the
  // inspection did.
  auto inspected = pooled<MaintenanceError>(app.blocking(), [&]() -> distribution::Result<distribution::recovery::Inspection> {
    auto inspection = distribution::recovery::inspect_published(root, intent->uuid, intent->target, intent->components);
    if (!inspection) return inspection;
    const auto& tree = inspection->installation;
    const auto& registration = intent->registration;
    // A tree can be consistent in itself and still not be the registered one, so its release id
    // and both directories must agree with the registry. A missing sdk_root counts as a mismatch
    // and is tested before it is dereferenced. Comparing as fs::path works element by element on
    // the text and does not resolve symbolic links.
    if (tree.manifest.release_id != intent->job.release_id || !registration.sdk_root ||
        fs::path(tree.root) != fs::path(*registration.sdk_root) ||
        fs::path(tree.binary_dir) != fs::path(registration.binary_dir))
      return std::unexpected(distribution::invalid("registry and installation identity mismatch"));
    return inspection;
  });
  if (!inspected) return std::unexpected(std::move(inspected.error()));

  maintenance::VerificationResult result;
  result.registry_id = registry_id;
  result.installation_uuid = intent->job.id;
  result.release_id = intent->job.release_id;
  if (*inspected) {
    // An inspection that completes may still list issues, and clean means it listed none. Callers
    // must look at this flag as well as at the success of the call; migrate_project_pins does so.
    result.clean = (*inspected)->report.issue_count == 0;
    result.manifest = std::move((*inspected)->installation.manifest);
    result.report = std::move((*inspected)->report);
  } else {
    result.error = inspected->error().display();
  }
  return result;
}

// Fetches the installed release from the provider by id and requires its target to equal the one
// in the journal. A matching id is not enough: if the repository now offers a different target
// under that id, the manifest would describe something other than what is installed, and
// comparisons against it would mislead.
maintenance::Result<distribution::VerifiedRelease> maintenance::update_baseline(
    const distribution::TrustedProvider& provider, model::Channel channel, const maintenance::Intent& intent) {
  auto release = provider.verified_release(channel, intent.job.release_id);
  if (!release) return std::unexpected(MaintenanceError(std::move(release.error())));
  if (release->target != intent.target)
    return std::unexpected(MaintenanceError::identity("repository does not provide the exact installed release"));
  return std::move(*release);
}

namespace {

// What an update listing and an upgrade start from: the intent, the installed release
// as the repository signs it today (`update_baseline`) and the channel's catalog.
struct Lineage {
  maintenance::Intent intent;
  distribution::VerifiedRelease baseline;
  model::Catalog catalog;
};

// Collects the three parts in order of dependence: the baseline needs the release id and target
// from the intent, and the catalog is fetched once the baseline is accepted. The first failure
// ends the work, so a Lineage is always complete.
maintenance::Result<Lineage> lineage(const Application& app, const distribution::TrustedProvider& provider,
                                     model::Channel channel, std::int64_t registry_id) {
  auto intent = maintenance::maintenance_intent(app, registry_id);
  if (!intent) return std::unexpected(std::move(intent.error()));
  auto baseline = maintenance::update_baseline(provider, channel, *intent);
  if (!baseline) return std::unexpected(std::move(baseline.error()));
  auto catalog = provider.catalog(channel);
  if (!catalog) return std::unexpected(MaintenanceError(std::move(catalog.error())));
  return Lineage{std::move(*intent), std::move(*baseline), std::move(*catalog)};
}

}  // namespace

// Lists the catalog entries this installation can move to, in the order the catalog returns them.
// An empty list is a normal answer, meaning nothing newer fits. The installed version and ABI
// details come from the signed baseline, not from the tree on disk.
maintenance::Result<maintenance::UpdateCandidates> maintenance::updates(const Application& app, const distribution::TrustedProvider& provider,
                                                                         model::Channel channel,
                                                                         std::int64_t registry_id) {
  auto found = lineage(app, provider, channel, registry_id);
  if (!found) return std::unexpected(std::move(found.error()));
  const model::BuildManifest& installed = found->baseline.manifest.build;

  maintenance::UpdateCandidates candidates{registry_id, installed, channel, {}};
  for (const model::CatalogEntry* entry :
       found->catalog.matching(installed.platform, installed.architecture, installed.configuration))
    if (maintenance::is_update(installed, *entry)) candidates.releases.push_back(*entry);
  return candidates;
}

namespace {

// The identity a repair or an upgrade started from, which must still hold just
// before it installs.
bool same_installation(const maintenance::Intent& first, const maintenance::Intent& now) {
  return first.uuid == now.uuid && first.target == now.target && first.components == now.components;
}

using engine_installation::Refusals;

// The engine installation road's refusal in a repair's or an upgrade's words, or the
// failure of its step.
MaintenanceError refused(const engine_installation::Error& error, const Refusals& texts) {
  if (auto text = error.refusal(texts)) return MaintenanceError::identity(std::string(*text));
  return *error.failure();
}

// The last check of a repair or an upgrade on the engine installation road: the
// installation is still the one the work started from ("original installation
// changed during <work>").
engine_installation::Hooks replacement_hooks(const Application& app, std::int64_t registry_id,
                                             const maintenance::Intent& intent,
                                             const distribution::PlanProgressCallback& progress,
                                             std::string_view work) {
  engine_installation::Hooks hooks;
  hooks.progress = progress;
  // The hook keeps references to app and intent and a view of work, so all three must outlive the
  // install call that runs it. Both callers satisfy this: their intent is a local that lives until
  // install_release returns, and work is a string literal.
  hooks.ready = [&app, registry_id, &intent, work]() -> maintenance::Result<void> {
    auto again = maintenance::maintenance_intent(app, registry_id);
    if (!again) return std::unexpected(std::move(again.error()));
    if (!same_installation(intent, *again))
      return std::unexpected(MaintenanceError::identity("original installation changed during " + std::string(work)));
    return {};
  };
  return hooks;
}

}  // namespace

// Installs the same release again with the same components, all taken from the journal rather than
// from the caller. Release and target being unchanged, there is no ABI comparison to make, and the
// second field of the Replacement stays empty.
maintenance::Result<maintenance::Replacement> maintenance::repair_managed(
    const Application& app, const distribution::TrustedProvider& provider, model::Channel channel,
    std::int64_t registry_id, std::uint64_t budget, const distribution::PlanProgressCallback& progress) {
  auto intent = maintenance_intent(app, registry_id);
  if (!intent) return std::unexpected(std::move(intent.error()));
  const engine_installation::Request request{channel,           intent->job.release_id, intent->target,
                                             intent->components, std::nullopt,          budget};
  auto installed = engine_installation::install_release(
      app, provider, request, replacement_hooks(app, registry_id, *intent, progress, "repair"));
  if (!installed)
    return std::unexpected(refused(std::move(installed.error()),
                                   {"repository no longer provides the exact original release target",
                                    "replacement exceeds selected byte budget"}));
  return Replacement{std::move(*installed), std::nullopt};
}

// Works in the order lineage, catalog choice, plan, entry point check, install, so a refusal in an
// earlier step comes before anything is installed. The budget is passed to the install step, not
// to planning, which means an upgrade that is too large is refused there.
maintenance::Result<maintenance::Replacement> maintenance::upgrade_managed(
    const Application& app, const distribution::TrustedProvider& provider, model::Channel channel,
    std::int64_t registry_id, std::string_view release_id, std::string_view expected_sha256, std::uint64_t budget,
    const distribution::PlanProgressCallback& progress) {
  auto found = lineage(app, provider, channel, registry_id);
  if (!found) return std::unexpected(std::move(found.error()));
  const maintenance::Intent& intent = found->intent;
  const model::BuildManifest& installed = found->baseline.manifest.build;

  // The pointer refers into the catalog held by found, and installed and intent refer into the
  // same object, so found must stay alive and unmoved until the function ends.
  const model::CatalogEntry* entry = nullptr;
  for (const model::CatalogEntry& candidate : found->catalog.releases)
    if (candidate.release_id == release_id) {
      entry = &candidate;
      break;
    }
  if (entry == nullptr) return std::unexpected(MaintenanceError::identity("selected release is absent from catalog"));
  // The digest is compared as text: the catalog writes lower-case hexadecimal, and
  // the page echoes what the update listing showed.
  if (entry->manifest.sha256 != expected_sha256 || !is_update(installed, *entry))
    return std::unexpected(MaintenanceError::identity("selected release digest or upgrade compatibility changed"));

  const Refusals refusals{"selected release changed during resolution", "upgrade exceeds selected byte budget"};
  auto planned = engine_installation::plan_release(app, provider, channel, std::string(release_id), entry->manifest,
                                                   intent.components);
  if (!planned) return std::unexpected(refused(std::move(planned.error()), refusals));
  const model::InstallPlan& plan = planned->plan;
  const model::BuildManifest& replacement = planned->release.manifest.build;
  // The check uses the components of the plan rather than those of the intent, since the plan
  // decides what the new installation will contain. It has to come before install_release, which
  // publishes the result.
  if (auto kept = check_entry_points(installed, replacement, intent.components, plan.components); !kept)
    return std::unexpected(std::move(kept.error()));
  const bool abi_changed = !(installed.abi == replacement.abi);

  // The release and plan already checked are passed on, so what gets installed is what the entry
  // point check approved.
  auto published = engine_installation::install_release(app, provider, planned->release, plan.components, plan, budget,
                                                         replacement_hooks(app, registry_id, intent, progress, "upgrade"));
  if (!published) return std::unexpected(refused(std::move(published.error()), refusals));
  return Replacement{std::move(*published), abi_changed};
}

// This listing and the one for removals return the store's jobs unchanged, and need no provider or
// installation lock.
maintenance::Result<std::vector<storage::DownloadJob>> maintenance::listed_downloads(const Application& app) {
  auto jobs = storage::download_jobs::list(app.store());
  if (!jobs) return std::unexpected(MaintenanceError(std::move(jobs.error())));
  return std::move(*jobs);
}

maintenance::Result<std::vector<storage::RemovalJob>> maintenance::listed_removals(const Application& app) {
  auto jobs = storage::removal_jobs::list(app.store());
  if (!jobs) return std::unexpected(MaintenanceError(std::move(jobs.error())));
  return std::move(*jobs);
}

// Moves a set of projects from one installation to another and returns how many pins the store
// moved. Every check, on the destination, the source and each project, comes before the single
// store call that changes the pins, so a refused project means no pin in the store has been
// changed.
maintenance::Result<std::size_t> maintenance::migrate_project_pins(const Application& app, std::int64_t source,
                                                                    std::int64_t destination,
                                                                    std::span<const std::string> projects) {
  if (source == destination)
    return std::unexpected(MaintenanceError::identity("source and destination must be different"));
  // The verification takes and releases the lock itself; the move below takes it
  // again and checks that the verified tree is still the registered one.
  auto verified = verify_managed(app, destination);
  if (!verified) return std::unexpected(std::move(verified.error()));
  if (!verified->clean || !verified->manifest)
    return std::unexpected(MaintenanceError::identity("destination must pass inventory verification"));
  const model::InstallationManifest& marker = *verified->manifest;
  // The build manifest describes the release, so finding the editor entry there does not prove
  // that it was installed. Its component must also appear in the marker's own component list.
  const auto editor = marker.build.entry_points.find("editor");
  const bool has_editor = editor != marker.build.entry_points.end() && editor->second.path == "qelEditor" &&
                          std::find(marker.components.begin(), marker.components.end(), editor->second.component) !=
                              marker.components.end();
  if (!has_editor) return std::unexpected(MaintenanceError::identity("destination does not contain the Editor"));

  // Taken after verify_managed has returned, because that function acquires the same lock. It is
  // then held to the end, covering the comparison, the project checks and the store update.
  auto lock = install::installation_lock(app.paths().data);
  if (!lock) return std::unexpected(MaintenanceError(std::move(lock.error())));
  // The source only has to exist in the registry. It needs no journal and no verification, so
  // projects can be moved away from an installation that would fail either.
  if (auto row = storage::installations::get(app.store(), source); !row)
    return std::unexpected(MaintenanceError(std::move(row.error())));
  auto intent = maintenance_intent(app, destination);
  if (!intent) return std::unexpected(std::move(intent.error()));
  // Closes the gap between the two lock periods: the UUID and target now in the journal must be
  // those of the tree that was verified. Otherwise the projects could be pinned to an installation
  // nobody has checked.
  if (model::canonical_uuid(intent->uuid) != marker.installation_id || intent->target != marker.release_manifest)
    return std::unexpected(MaintenanceError::identity("destination changed after verification"));

  // The set drops repeats, so a size difference reveals a duplicate: for the ids a, b, a it holds
  // 2 against 3, and the request is refused. The views point into the caller's strings and need no
  // copies.
  const std::set<std::string_view> distinct(projects.begin(), projects.end());
  if (projects.empty() || projects.size() > 1024 || distinct.size() != projects.size())
    return std::unexpected(MaintenanceError(project::invalid("Select 1 to 1024 distinct project IDs")));
  std::vector<storage::ProjectRecord> rows;
  rows.reserve(projects.size());
  for (const std::string& id : projects) {
    auto row = storage::projects::get(app.store(), id);
    if (!row) return std::unexpected(MaintenanceError(std::move(row.error())));
    // Refuses projects pinned elsewhere, including those already at the destination, so a request
    // based on an old listing cannot move a project it did not mean to.
    if (row->installation_id != source)
      return std::unexpected(MaintenanceError(
          project::invalid("Project " + id + " is not pinned to the source installation")));
    rows.push_back(std::move(*row));
  }
  // The outer result reports the pooled call and the inner one the project check, hence the two
  // tests that follow. The rows are moved in, and the records that come back are the ones used for
  // the pins.
  auto checked = pooled<MaintenanceError>(
      app.blocking(), [&] { return app.projects()->migrate_pins(marker.build.version, std::move(rows)); });
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (!*checked) return std::unexpected(MaintenanceError(std::move(checked->error())));

  std::vector<storage::ProjectPin> pins;
  for (const storage::ProjectRecord& row : **checked) pins.push_back({row.id, row.manifest_path, row.engine_version});
  auto moved = storage::projects::migrate_project_pins(app.store(), source, destination, pins);
  if (!moved) return std::unexpected(MaintenanceError(std::move(moved.error())));
  return moved->size();
}

}  // namespace qel::core
