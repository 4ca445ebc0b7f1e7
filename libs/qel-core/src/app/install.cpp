/*
 * Publishes verified releases into the managed root and registers them, with a journal that lets
 * an interrupted run be settled later. publish_and_register takes the installation lock, writes a
 * pending row, publishes the tree and registers it through complete_published.
 * recover_installations takes the same lock, looks for the tree of each pending row and either
 * registers it, marks the row interrupted or reports it as blocked. One UUID links the two sides:
 * it is the journal id and also the name under which recovery looks for the tree.
 */
#include "qel/core/app/install.hpp"

#include <system_error>
#include <vector>

#include "qel/core/app/application.hpp"
#include "qel/core/base/logging.hpp"
#include "qel/core/base/uuid.hpp"
#include "qel/base/decode.hpp"
#include "qel/base/escape.hpp"
#include "qel/base/fs.hpp"
#include "qel/base/record.hpp"
#include "qel/base/utf8.hpp"
#include "qel/distribution/recovery/inspect.hpp"
#include "qel/storage/installation_jobs.hpp"
#include "qel/storage/json.hpp"

namespace qel::core {

namespace install {

namespace fs = std::filesystem;
namespace model = distribution::model;

namespace {

// Double-quoted, `"` and `\` escaped, control characters and bytes outside valid
// UTF-8 as \xNN, so that the user sees exactly which bytes the path holds.
std::string quoted_path(const fs::path& path) {
  return base::escaped(path.native(), {.quote = '"',
                                       .backslash = true,
                                       .invalid_codes = true,
                                       .code = base::Escaping::Code::Byte});
}

bool unicode(std::string_view text) { return base::valid_utf8(text); }

}  // namespace

// Names the path because the tree is already in place at this point: only its registration is
// missing.
std::string RegistrationFailed::display() const {
  return "verified installation published at " + path + ", but registration failed: " + cause.display();
}

std::string PathNotUnicode::display() const {
  return "published installation path is not valid Unicode: " + quoted_path(path);
}

std::string_view state_text(RecoveryResult::State state) { return base::record::spelling(state); }

// Tells two kinds of trouble apart: an operating system error is passed on as such, while any
// other refusal becomes a blocked installation.
Result<void> check_managed_root(const fs::path& data) {
  auto usable = base::fs::directory(managed_root(data));
  if (usable) return {};
  if (const base::IoError* io = usable.error().io_error())
    return std::unexpected(InstallError(*io));
  // The file system's refusal of what is there blocks the installation.
  return std::unexpected(InstallError::blocked(usable.error().message()));
}

// Installing and recovering both hold this lock, so recovery never meets a row whose installation
// is still under way.
Result<FileLock> installation_lock(const fs::path& data) {
  auto lock = transaction_file_lock(data);
  if (!lock) return std::unexpected(InstallError(std::move(lock.error())));
  return std::move(*lock);
}

// Accepts only the exact spelling that canonical_uuid gives back. Recovery joins the text to the
// managed root as a directory name, so it must be the name the UUID stands for and cannot hold a
// path separator. The default Uuid{} is refused as well.
std::expected<model::Uuid, JournalIdFault> canonical_journal_id(std::string_view text) {
  const auto uuid = model::read_uuid(text);
  if (!uuid) return std::unexpected(JournalIdFault::NotUuid);
  if (*uuid == model::Uuid{} || model::canonical_uuid(*uuid) != text)
    return std::unexpected(JournalIdFault::NotCanonical);
  return *uuid;
}

// Reads back what begin_installation was given: the signed target and the planned components. The
// first document that cannot be read decides the error.
std::expected<JournalDocuments, base::JsonError> journal_documents(
    const storage::InstallationJob& job) {
  auto target = base::decode::stored<model::Target>(job.target_json);
  if (!target) return std::unexpected(std::move(target.error()));
  auto components = base::decode::stored<std::vector<std::string>>(job.components_json);
  if (!components) return std::unexpected(std::move(components.error()));
  return JournalDocuments{std::move(*target), std::move(*components)};
}

}  // namespace install

namespace {

namespace fs = std::filesystem;
namespace model = distribution::model;
using install::InstallError;
using install::RecoveryResult;

// The journal, publication and registration of a release whose plan `planned` gives
// (a pointer to it, kept by the caller) once the lock is held and the root checked.
template <class Planned>
install::Result<install::InstalledRelease> publish_and_register(
    const Application& app, const distribution::VerifiedRelease& release,
    std::span<const distribution::CachedArchive> archives, std::uint64_t budget, Planned planned,
    const distribution::staging::StageProgress& progress = {}) {
  const fs::path root = install::managed_root(app.paths().data);
  // Checked before anything is written. Otherwise complete_published would refuse the same path
  // only after the tree was published.
  if (!install::unicode(root.native())) return std::unexpected(InstallError::path(root));

  // Held until the installation is registered, also while the worker publishes.
  auto lock = install::installation_lock(app.paths().data);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto usable = install::check_managed_root(app.paths().data); !usable)
    return std::unexpected(std::move(usable.error()));

  // Called only now, so a plan that has to be worked out is made under the lock; a failure here
  // still leaves no journal row.
  auto plan = planned();
  if (!plan) return std::unexpected(InstallError(std::move(plan.error())));

  auto uuid = random_uuid();
  if (!uuid) return std::unexpected(InstallError(std::move(uuid.error())));
  // The journal id and the published tree come from the same UUID, which is how recovery finds the
  // tree that belongs to a row.
  const std::string id = model::canonical_uuid(*uuid);
  const std::string target_json = base::record::compact(release.target);

  // The row must exist before the tree does: if the process ends between publication and
  // registration, this row is all that leads recovery to the tree.
  if (auto journaled = storage::installation_jobs::begin_installation(
          app.store(), id, release.manifest.release_id, target_json, (*plan)->components);
      !journaled)
    return std::unexpected(InstallError(std::move(journaled.error())));
  install::step("journaled");

  // From here on every failure leaves the row pending for recovery to settle.
  auto published = pooled<InstallError>(app.blocking(), [&] {
    return distribution::installation::publish_verified_with_id(release, **plan, archives, root,
                                                                budget, *uuid, progress);
  });
  // The outer error is a task that broke down, the inner one a publication that was refused or
  // failed.
  if (!published) return std::unexpected(std::move(published.error()));
  if (!*published) return std::unexpected(InstallError(std::move(published->error())));
  install::step("published");

  // Recovery registers through the same function, so a tree registered late gets the same checks
  // and the same record.
  auto registry = install::complete_published(app, **published);
  if (!registry) return std::unexpected(std::move(registry.error()));
  install::step("registered");
  logging::logger(logging::core_target)
      ->info("managed installation registered id={} installation={}", registry->id, id);
  return install::InstalledRelease{std::move(**published), std::move(*registry)};
}

}  // namespace

install::Result<install::InstalledRelease> install::install_verified(
    const Application& app, const distribution::VerifiedRelease& release,
    std::span<const std::string> selection, std::span<const distribution::CachedArchive> archives,
    std::uint64_t budget) {
  // Owns the plan for the whole call. The callback fills it under the lock and returns its
  // address, which stays good until publish_and_register is done.
  std::optional<model::InstallPlan> made;
  return publish_and_register(app, release, archives, budget,
                              [&]() -> distribution::Result<const model::InstallPlan*> {
                                auto plan = release.manifest.plan(selection);
                                if (!plan) return std::unexpected(std::move(plan.error()));
                                return &made.emplace(std::move(*plan));
                              });
}

// Takes a plan the caller has already made, and so installs exactly the plan whose budget and
// archives were settled before. The plan must outlive the call, as only its address is passed on.
install::Result<install::InstalledRelease> install::install_planned(
    const Application& app, const distribution::VerifiedRelease& release,
    const model::InstallPlan& plan, std::span<const distribution::CachedArchive> archives,
    std::uint64_t budget, const distribution::staging::StageProgress& progress) {
  return publish_and_register(
      app, release, archives, budget,
      [&]() -> distribution::Result<const model::InstallPlan*> { return &plan; }, progress);
}

// Both paths are checked before the store is touched, since they are registered as text. If the
// store refuses, the error carries the root, because the tree stays published.
install::Result<storage::InstallationRecord> install::complete_published(const Application& app,
    const distribution::installation::PublishedInstallation& published) {
  if (!install::unicode(published.root)) return std::unexpected(InstallError::path(fs::path(published.root)));
  if (!install::unicode(published.binary_dir))
    return std::unexpected(InstallError::path(fs::path(published.binary_dir)));
  const model::InstallationManifest& manifest = published.manifest;
  auto record = storage::installation_jobs::complete_installation(
      app.store(), manifest.installation_id, manifest.release_id, manifest.release_manifest.sha256, published.binary_dir,
      published.root);
  if (!record) return std::unexpected(InstallError::registration(published.root, std::move(record.error())));
  return std::move(*record);
}

// Settles each pending row and returns one result for it, in journal order. Trouble with one tree
// gives a Blocked result and the loop goes on; a failing store, unreadable journal documents or a
// broken worker task end the whole recovery with an error, and the results so far are not
// returned. Rows settled before such an error keep their new state.
install::Result<std::vector<RecoveryResult>> install::recover_installations(const Application& app) {
  auto lock = install::installation_lock(app.paths().data);
  if (!lock) return std::unexpected(std::move(lock.error()));
  const fs::path root = install::managed_root(app.paths().data);

  // Read under the lock: a row that is still pending now belongs to a run that ended before its
  // registration.
  auto jobs = storage::installation_jobs::list(app.store());
  if (!jobs) return std::unexpected(InstallError(std::move(jobs.error())));

  std::vector<RecoveryResult> results;
  const auto settle = [&](const storage::InstallationJob& job, RecoveryResult::State state, std::string detail) {
    results.push_back({job.id, state, std::move(detail)});
    install::step("recovered " + job.id);
  };
  for (const storage::InstallationJob& job : *jobs) {
    if (job.state != storage::InstallationState::Pending) continue;
    const auto uuid = install::canonical_journal_id(job.id);
    if (!uuid) {
      settle(job, RecoveryResult::State::Blocked, "Invalid journal UUID");
      continue;
    }

    // Only a missing entry proves that nothing was published. With another error, such as a denied
    // access, the tree may well be there, so the row is reported as blocked and not marked
    // interrupted.
    if (auto published = base::fs::status(root / job.id, false); !published) {
      if (published.error().io_code() != std::errc::no_such_file_or_directory) {
        settle(job, RecoveryResult::State::Blocked, published.error().display());
        continue;
      }
      // The row is updated before the result is noted, so Interrupted is never reported for a row
      // that is still pending.
      if (auto interrupted = storage::installation_jobs::interrupt_installation(app.store(), job.id); !interrupted)
        return std::unexpected(InstallError(std::move(interrupted.error())));
      settle(job, RecoveryResult::State::Interrupted,
             "No published tree; retry installation. Staging files are preserved.");
      continue;
    }

    auto documents = install::journal_documents(job);
    if (!documents) return std::unexpected(InstallError(std::move(documents.error())));

    // The tree is verified against the target and components in the journal, so recovery needs
    // neither the repository nor the original archives.
    auto verified = pooled<InstallError>(app.blocking(), [&] {
      return distribution::recovery::verify_published(root, *uuid, documents->target,
                                                      documents->components);
    });
    if (!verified) return std::unexpected(std::move(verified.error()));
    if (!*verified) {
      settle(job, RecoveryResult::State::Blocked, verified->error().display());
      continue;
    }
    // verify_published is not given the row's release id, so a manifest that names another release
    // has to be caught here, before registration.
    if ((*verified)->manifest.release_id != job.release_id) {
      settle(job, RecoveryResult::State::Blocked, "Release identity differs from journal");
      continue;
    }
    auto registry = complete_published(app, **verified);
    // Reported as blocked and not returned as an error, so that one tree that cannot be registered
    // does not keep the rest from being recovered.
    if (!registry) {
      settle(job, RecoveryResult::State::Blocked, registry.error().display());
      continue;
    }
    logging::logger(logging::core_target)
        ->info("interrupted installation registered id={} installation={}", registry->id, job.id);
    settle(job, RecoveryResult::State::Completed, "Registered engine #" + std::to_string(registry->id));
  }
  return results;
}

}  // namespace qel::core
