// The maintenance family: the maintenance snapshot, uninstall into quarantine and
// the removal actions, repair and upgrade with their update candidates, project pin
// migration and the recovery of interrupted publications.
//
// The bodies are thin: the workflows live in the core (removal.hpp, maintenance.hpp,
// install.hpp). What is the command layer's own is here: the confirmations the page
// must give before anything is locked, the descriptions of `Source`, `Replacement`
// and `RemovalAction` with their lenient readings, the progress messages of a
// replacement and its notification.
#include <array>
#include <optional>
#include <string>
#include <variant>

#include "family.hpp"
#include "qel/core/app/downloads.hpp"
#include "qel/core/app/install.hpp"
#include "qel/core/app/maintenance.hpp"
#include "qel/core/app/removal.hpp"
#include "qel/core/engine/error.hpp"
#include "qel/core/engine/json.hpp"
#include "qel/core/engine/manager.hpp"
#include "qel/core/project_manager/manager.hpp"
#include "qel/desktop/notifications.hpp"
#include "qel/distribution/download/cache.hpp"
#include "qel/distribution/download/progress.hpp"
#include "qel/storage/json.hpp"
#include "repository.hpp"
#include "removal_progress.hpp"

namespace qel::desktop {

namespace {

namespace model = distribution::model;
using core::repository_preferences::RepositorySource;

// The repository, trusted root and channel of a repair, an upgrade or an update
// listing. Its keys are snake_case; keys it does not define are ignored, and the
// array of the three values in this order is read as well. The repository inside
// keeps its strict reading.
struct Source {
  RepositorySource repository;
  std::filesystem::path trusted_root;
  model::Channel channel = model::Channel::Stable;
};

// A repair, or an upgrade to the catalog release with this manifest digest; tagged by
// "kind", other keys ignored.
struct Replacement {
  struct Repair {};
  struct Upgrade {
    std::string release_id;
    std::string expected_sha256;
  };
  std::variant<Repair, Upgrade> kind;
};

// "recover", "restore" or "purge", also as the one-member object {"purge": null}.
enum class RemovalAction : std::uint8_t { Recover, Restore, Purge };

// The snapshot's view of a project: its id, name and pin.
struct ProjectPin {
  std::string id;
  std::string name;
  std::optional<std::int64_t> installation_id;
};

// What the maintenance panel polls: the engines, the project pins, the job lists and
// the archive cache's summary, or the text of the failure that kept it from being
// read (exactly one of the two is null).
struct Snapshot {
  std::vector<core::engine::Installation> engines;
  std::vector<ProjectPin> projects;
  std::vector<storage::DownloadJob> downloads;
  std::vector<storage::RemovalJob> removals;
  std::optional<distribution::download::CacheInfo> cache;
  std::optional<std::string> cache_error;
};

// The new registry id; whether the ABI changed, null for a repair.
struct ReplacementResult {
  std::int64_t registry_id = 0;
  std::optional<bool> abi_changed;
};

}  // namespace

}  // namespace qel::desktop

namespace qel::base::record {

template <>
struct Fields<desktop::Source> {
  using R = desktop::Source;
  static constexpr std::string_view name = "Source";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = std::tuple{required("repository", &R::repository),
                                            required("trusted_root", &R::trusted_root), required("channel", &R::channel)};
};

template <>
struct Fields<desktop::Replacement::Repair> {
  static constexpr std::string_view name = "Repair";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Fields<desktop::Replacement::Upgrade> {
  using R = desktop::Replacement::Upgrade;
  static constexpr std::string_view name = "Upgrade";
  static constexpr auto fields =
      std::tuple{required("release_id", &R::release_id), required("expected_sha256", &R::expected_sha256)};
};

template <>
struct Variants<desktop::Replacement> {
  using R = desktop::Replacement;
  static constexpr std::string_view name = "Replacement";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 2> spellings{"repair", "upgrade"};
  using Alternatives = std::variant<R::Repair, R::Upgrade>;
  static const Alternatives& alternatives(const R& r) { return r.kind; }
  static R from(Alternatives a) { return {std::move(a)}; }
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr bool array_form = false;
};

template <>
struct Spellings<desktop::RemovalAction> {
  static constexpr std::array<std::string_view, 3> values{"recover", "restore", "purge"};
};

template <>
struct Fields<desktop::ProjectPin> {
  using R = desktop::ProjectPin;
  static constexpr std::string_view name = "ProjectPin";
  static constexpr bool write_only = true;
  static constexpr auto fields = std::tuple{required("id", &R::id), required("name", &R::name),
                                            nullable("installation_id", &R::installation_id)};
};

template <>
struct Fields<desktop::Snapshot> {
  using R = desktop::Snapshot;
  static constexpr std::string_view name = "Snapshot";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      std::tuple{required("engines", &R::engines),     required("projects", &R::projects),
                 required("downloads", &R::downloads), required("removals", &R::removals),
                 nullable("cache", &R::cache),         nullable("cache_error", &R::cache_error)};
};

template <>
struct Fields<desktop::ReplacementResult> {
  using R = desktop::ReplacementResult;
  static constexpr std::string_view name = "ReplacementResult";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      std::tuple{required("registry_id", &R::registry_id), nullable("abi_changed", &R::abi_changed)};
};

}  // namespace qel::base::record

namespace qel::desktop {

namespace {

using namespace commands;
namespace removal = core::removal;
namespace maintenance = core::maintenance;

// The lists are read one after another, each in one query, then the cache's summary
// behind the database's readiness probe; the cache is the only part whose failure
// still answers, as its error text beside the lists.
CommandResult snapshot(const Application& app) {
  auto engines = pooled(app.blocking(), [&app] { return app.engines()->list(app.spread()); });
  if (!engines) return std::unexpected(CommandError::classified(engines.error()));
  auto projects = pooled(app.blocking(), [&app] { return app.projects()->list(); });
  if (!projects) return std::unexpected(CommandError::classified(projects.error()));
  auto downloads = maintenance::listed_downloads(app);
  if (!downloads) return std::unexpected(CommandError::classified(downloads.error()));
  auto removals = maintenance::listed_removals(app);
  if (!removals) return std::unexpected(CommandError::classified(removals.error()));
  auto directory = app.archive_cache_directory();
  if (!directory) return std::unexpected(CommandError::classified(directory.error()));
  // A failed task here reads as the engine list's would ("background task failed: ").
  auto cache = pooled<core::engine::EngineError>(
      app.blocking(), [&] { return core::downloads::cache_summary(*directory, app.spread()); });
  if (!cache) return std::unexpected(CommandError::classified(cache.error()));

  Snapshot picture{std::move(*engines), {}, std::move(*downloads), std::move(*removals), std::nullopt, std::nullopt};
  picture.projects.reserve(projects->size());
  for (auto& entry : *projects)
    picture.projects.push_back({std::move(entry.record.id), std::move(entry.record.name), entry.record.installation_id});
  if (*cache)
    picture.cache = std::move(**cache);
  else
    picture.cache_error = cache->error().display();
  return Reply::record(picture).answer();
}

// One message per MiB of progress over the whole command, plus the first and the
// last report of each archive; a send that fails is the page's loss, not the
// command's.
distribution::PlanProgressCallback transfers(const ProgressSink& progress) {
  auto throttle = std::make_shared<distribution::download::ProgressThrottle>();
  return [progress, throttle](const std::string& target, std::uint64_t received, std::uint64_t total) {
    if (!throttle->admit(received, total) || !progress) return;
    progress(distribution::maintenance::to_json({target, received, total}));
  };
}

CommandResult replace(Call& call, std::int64_t id, const Source& source, const Replacement& replacement,
                      std::uint64_t budget, const ProgressSink& progress) {
  const Application& app = application(call);
  auto provider = repository_provider(app, source.repository, source.trusted_root);
  if (!provider) return std::unexpected(std::move(provider.error()));
  const auto sink = transfers(progress);
  const auto* upgrade = std::get_if<Replacement::Upgrade>(&replacement.kind);
  auto replaced = upgrade ? maintenance::upgrade_managed(app, *provider, source.channel, id, upgrade->release_id,
                                                         upgrade->expected_sha256, budget, sink)
                          : maintenance::repair_managed(app, *provider, source.channel, id, budget, sink);
  if (!replaced) return std::unexpected(CommandError::classified(replaced.error()));
  const auto& done = upgrade ? notifications::upgrade_completed : notifications::repair_completed;
  call.state().lifecycle().notify(call.state().host(), done.title, done.body);
  return Reply::record(ReplacementResult{replaced->installed.registry.id, replaced->abi_changed}).answer();
}

}  // namespace

std::vector<Command> maintenance_commands() {
  return {
      answers<Snapshot>(row("maintenance_snapshot", Mode::Task, no_activity, args(),
          [](Call& call) { return snapshot(application(call)); })),
      answers<void>(row("maintenance_uninstall", Mode::Task, activity("Quarantine engine"),
           args(arg::integer("id"), arg::boolean("confirmedClosed")),
           [](Call& call, std::int64_t id, bool confirmed_closed) -> CommandResult {
             const Application& app = application(call);
             if (!confirmed_closed) return std::unexpected(distribution_error("Close engine processes before uninstalling"));
             return answer(as_json(removal::uninstall_managed(
                 app, id, removal_progress(call.state().lifecycle(), "maintenance_uninstall"))));
           })),
      answers<void>(row("maintenance_removal", Mode::Task, activity("Restore or purge engine"),
           args(arg::text("id"), arg::described<RemovalAction>("action"),
                arg::boolean("confirmedClosed"), arg::boolean("confirmedPermanent")),
           [](Call& call, const std::string& id, RemovalAction action, bool confirmed_closed,
              bool confirmed_permanent) -> CommandResult {
             const Application& app = application(call);
             if (!confirmed_closed) return std::unexpected(distribution_error("Close engine processes before continuing"));
             switch (action) {
               case RemovalAction::Recover: return answer(as_json(removal::recover_removal(app, id)));
               case RemovalAction::Restore: return answer(as_json(removal::restore_removed(app, id)));
               case RemovalAction::Purge: break;
             }
             if (!confirmed_permanent)
               return std::unexpected(distribution_error("Permanent deletion requires explicit confirmation"));
             return answer(as_json(
                 removal::purge_removed(app, id, removal_progress(call.state().lifecycle(), "maintenance_removal"))));
           })),
      answers<ReplacementResult>(row("maintenance_replace", Mode::Task, activity("Repair or upgrade engine"),
          args(arg::integer("id"), arg::described<Source>("source"), arg::described<Replacement>("replacement"),
               arg::unsigned_integer("maximumInstalledBytes"), arg::channel("progress")),
          [](Call& call, std::int64_t id, const Source& source, const Replacement& replacement, std::uint64_t budget,
             const ProgressSink& progress) { return replace(call, id, source, replacement, budget, progress); })),
      answers<maintenance::UpdateCandidates>(
          row("maintenance_updates", Mode::Task, no_activity, args(arg::integer("id"), arg::described<Source>("source")),
           [](Call& call, std::int64_t id, const Source& source) -> CommandResult {
             const Application& app = application(call);
             auto provider = repository_provider(app, source.repository, source.trusted_root);
             if (!provider) return std::unexpected(std::move(provider.error()));
             auto candidates = maintenance::updates(app, *provider, source.channel, id);
             if (!candidates) return std::unexpected(CommandError::classified(candidates.error()));
             return Reply::record(*candidates).answer();
           })),
      answers<std::size_t>(task("maintenance_migrate", activity("Migrate project associations"),
           args(arg::integer("source"), arg::integer("destination"), arg::text_list("projects")),
           [](const Application& app, std::int64_t source, std::int64_t destination,
              const std::vector<std::string>& projects) -> Outcome<maintenance::MaintenanceError> {
             auto moved = maintenance::migrate_project_pins(app, source, destination, projects);
             if (!moved) return std::unexpected(std::move(moved.error()));
             return Reply::record(*moved);
           })),
      answers<std::vector<core::install::RecoveryResult>>(
          task("maintenance_recover", activity("Recover installation publication"), args(),
           [](const Application& app) -> Outcome<core::install::InstallError> {
             auto recovered = core::install::recover_installations(app);
             if (!recovered) return std::unexpected(std::move(recovered.error()));
             return Reply::record(*recovered);
           })),
  };
}

}  // namespace qel::desktop
