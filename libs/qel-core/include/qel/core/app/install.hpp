// The installation publication journal: the error, the results and the helpers of
// `install_verified`, `complete_published` and `recover_installations` (below).
//
// A managed installation is published in two steps that cannot share a transaction:
// the verified tree is renamed into "engines/<uuid>" of the data directory, then the
// installation is registered in the database. A journal row in `installation_jobs`
// ("pending") is written before anything is staged and settled ("completed") in the
// same transaction as the registration, all under the exclusive installation
// transaction lock. A crash or a failure anywhere after the row exists leaves it
// pending; recovery turns a pending row with a published, verifying tree into
// "completed" and one without any tree into "interrupted", and reports every other
// pending row as blocked without changing it.
//
// The workflows report their steps to a process-wide test hook ("install.step", in
// managed_engines.hpp) so that tests can stop a process between two of them; with no
// hook set nothing happens.
//
// Plain values; any thread may use them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/base/record.hpp"
#include "qel/core/base/locks.hpp"
#include "qel/core/records/managed_engines.hpp"
#include "qel/core/base/module_error.hpp"
#include "qel/distribution/documents/model/installation.hpp"
#include "qel/distribution/download/cache.hpp"
#include "qel/distribution/error.hpp"
#include "qel/distribution/installation/publish.hpp"
#include "qel/distribution/trusted/trusted.hpp"
#include "qel/storage/error.hpp"
#include "qel/storage/installation_jobs.hpp"
#include "qel/storage/installations.hpp"
#include "qel/storage/json.hpp"

namespace qel::core {
class Application;
}

namespace qel::core::install {

// A verified tree is published at `path` but could not be registered: "verified
// installation published at {path}, but registration failed: {cause}", with the
// store error's text as the cause; "recovery_required", since recovery settles it.
struct RegistrationFailed {
  std::string path;
  storage::StorageError cause;
  std::string display() const;
  std::optional<std::string> source() const { return cause.display(); }
  errors::ErrorCode code() const { return errors::ErrorCode::RecoveryRequired; }
  bool operator==(const RegistrationFailed&) const = default;
};

// "published installation path is not valid Unicode: {path}" with the path
// double-quoted, quotes and backslashes escaped and bytes that are not UTF-8 as \xNN;
// no cause; "invalid_input".
struct PathNotUnicode {
  std::filesystem::path path;
  std::string display() const;
  errors::ErrorCode code() const { return errors::ErrorCode::InvalidInput; }
  bool operator==(const PathNotUnicode&) const = default;
};

// The alternatives, each of its kind. The four wrapping variants show the
// wrapped error's text and its own source; `Task` is "installation worker failed: {}"
// with the worker failure as its source; `Blocked` is "installation blocked: {}";
// `Invalid` is a refusal of the foundation's, shown unchanged.
enum class InstallErrorKind : std::uint8_t {
  Distribution,
  Storage,
  Io,
  Json,
  Task,
  Registration,
  Path,
  Blocked,
  Invalid
};

class InstallError
    : public ModuleError<Of<InstallErrorKind::Distribution, distribution::DistributionError>,
                         Of<InstallErrorKind::Storage, storage::StorageError>,
                         Of<InstallErrorKind::Io, base::IoError>,
                         Of<InstallErrorKind::Json, base::JsonError>,
                         Of<InstallErrorKind::Task, WorkerFailure<"installation worker failed: ">>,
                         Of<InstallErrorKind::Registration, RegistrationFailed>,
                         Of<InstallErrorKind::Path, PathNotUnicode>,
                         Of<InstallErrorKind::Blocked,
                            OwnFailure<"installation blocked: ", errors::ErrorCode::Blocked>>,
                         Of<InstallErrorKind::Invalid, Refusal>> {
 public:
  using Kind = InstallErrorKind;

  using ModuleError::ModuleError;
  // `text` is the worker failure's own text.
  static InstallError task(std::string text) { return InstallError(TaskFailure{std::move(text)}); }
  // A verified tree is published at `path` but could not be registered.
  static InstallError registration(std::string path, storage::StorageError source) {
    return InstallError(RegistrationFailed{std::move(path), std::move(source)});
  }
  static InstallError path(std::filesystem::path path) { return InstallError(PathNotUnicode{std::move(path)}); }
  // A managed root the installation refuses to write into; `text` says why.
  static InstallError blocked(std::string text) {
    return InstallError(OwnFailure<"installation blocked: ", errors::ErrorCode::Blocked>{std::move(text)});
  }
};

template <class T>
using Result = std::expected<T, InstallError>;

// The result of `install_verified`; written {"installation": {"root","binary_dir",
// "manifest"}, "registry": {"id","binary_dir","sdk_root","is_default"}}.
struct InstalledRelease {
  distribution::installation::PublishedInstallation installation;
  storage::InstallationRecord registry;

  bool operator==(const InstalledRelease&) const = default;
};

// The outcome of one pending journal row examined by recovery; written {"id",
// "state","detail"}, the state as "completed", "blocked" or "interrupted".
struct RecoveryResult {
  enum class State : std::uint8_t { Completed, Blocked, Interrupted };

  std::string id;  // the row's id text, as stored
  State state = State::Blocked;
  std::string detail;

  bool operator==(const RecoveryResult&) const = default;
};

std::string_view state_text(RecoveryResult::State state);


// Refuses a managed root that removal would refuse, before anything is written into
// it: "engines" may be absent (publication creates it) or a directory, but any other
// entry there, a symbolic link included, is `Blocked` "not a normal directory: {path}"
// (`base::fs::directory`, links not followed). An installation published
// through a link would land wherever it points and could never be uninstalled.
Result<void> check_managed_root(const std::filesystem::path& data);

// The installation transaction lock of the data directory, its failure as `Io`.
Result<FileLock> installation_lock(const std::filesystem::path& data);

// Why a journal row's id is no installation UUID: not a UUID at all, or the nil UUID
// or one not written in its hyphenated lower-case form.
enum class JournalIdFault { NotUuid, NotCanonical };

// The installation UUID of a journal row: a UUID that is not nil and whose
// hyphenated lower-case form is exactly `text`. The one check of a stored job's id,
// for installation, removal and maintenance alike.
std::expected<distribution::model::Uuid, JournalIdFault> canonical_journal_id(
    std::string_view text);

// What a journal row stores of the installation it records, read back in one place.
struct JournalDocuments {
  distribution::model::Target target;   // of the signed release manifest
  std::vector<std::string> components;  // in the order journaled
};
std::expected<JournalDocuments, base::JsonError> journal_documents(
    const storage::InstallationJob& job);

// ---- The workflows, over the application's store, paths and blocking pool. Each
// blocks: the file work runs on the blocking pool while the caller waits. A caller
// that is itself a pool task holds one pool thread meanwhile; the installation
// transaction lock lets only one such wait exist at a time, so the pool always has a
// thread for the work.

// Journals, publishes and registers one verified release under the installation
// transaction lock: `check_managed_root` again under the lock, a pending row, the tree renamed into "engines/<uuid>", then the
// registration and the completed row in one transaction. `archives` are the plan's
// verified cached archives, kept (with their cache leases) by the caller; `budget`
// caps the installed bytes. Once the row is written every failure leaves it pending.
Result<InstalledRelease> install_verified(const Application& app, const distribution::VerifiedRelease& release,
                                          std::span<const std::string> selection,
                                          std::span<const distribution::CachedArchive> archives,
                                          std::uint64_t budget);
// `install_verified` for the release's plan of the selection, made once by the caller;
// `progress`, when given, is told how far the publication's staging is.
Result<InstalledRelease> install_planned(const Application& app,
                                         const distribution::VerifiedRelease& release,
                                         const distribution::model::InstallPlan& plan,
                                         std::span<const distribution::CachedArchive> archives,
                                         std::uint64_t budget,
                                         const distribution::staging::StageProgress& progress = {});
// Registers a published tree and completes its pending journal row in one
// transaction; any store failure is `Registration` and changes nothing.
Result<storage::InstallationRecord> complete_published(
    const Application& app, const distribution::installation::PublishedInstallation& published);
// Settles every pending journal row, newest first, under the lock: one result per
// pending row, in that order.
Result<std::vector<RecoveryResult>> recover_installations(const Application& app);

}  // namespace qel::core::install

namespace qel::base::record {

template <>
struct Fields<core::install::InstalledRelease> {
  using R = core::install::InstalledRelease;
  static constexpr std::string_view name = "InstalledRelease";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      std::tuple{required("installation", &R::installation), required("registry", &R::registry)};
};

template <>
struct Spellings<core::install::RecoveryResult::State> {
  static constexpr std::array<std::string_view, 3> values{"completed", "blocked", "interrupted"};
};

template <>
struct Fields<core::install::RecoveryResult> {
  using R = core::install::RecoveryResult;
  static constexpr std::string_view name = "RecoveryResult";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      std::tuple{required("id", &R::id), required("state", &R::state), required("detail", &R::detail)};
};

}  // namespace qel::base::record
