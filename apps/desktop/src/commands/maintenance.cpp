// The maintenance family: the maintenance snapshot, uninstall into quarantine and
// the removal actions, repair and upgrade with their update candidates, project pin
// migration and the recovery of interrupted publications.
//
// The bodies are thin: the workflows live in the core (removal.hpp, maintenance.hpp,
// install.hpp). What is the command layer's own is here: the confirmations the page
// must give before anything is locked, the lenient readings of `Source`,
// `Replacement` and `RemovalAction`, the progress messages of a replacement and its
// notification.
#include <any>
#include <optional>
#include <string>

#include "family.hpp"
#include "qel/core/app/install.hpp"
#include "qel/core/app/maintenance.hpp"
#include "qel/core/app/removal.hpp"
#include "qel/core/engine/error.hpp"
#include "qel/core/engine/json.hpp"
#include "qel/core/engine/manager.hpp"
#include "qel/core/project_manager/manager.hpp"
#include "qel/distribution/download/cache.hpp"
#include "qel/distribution/download/progress.hpp"
#include "qel/storage/json.hpp"
#include "repository.hpp"

namespace qel::desktop {

namespace {

using namespace commands;
namespace model = distribution::model;
namespace removal = core::removal;
namespace maintenance = core::maintenance;
using core::repository_preferences::RepositorySource;

// The repository, trusted root and channel of a repair, an upgrade or an update
// listing. Its keys are snake_case; keys it does not define are ignored, and the
// array of the three values in this order is read as well. The repository inside
// keeps its strict reading.
struct Source {
  RepositorySource repository;
  fs::path trusted_root;
  model::Channel channel = model::Channel::Stable;
};

std::expected<Source, std::string> read_source(const nlohmann::json& json) {
  const nlohmann::json* repository = nullptr;
  const nlohmann::json* root = nullptr;
  const nlohmann::json* channel = nullptr;
  if (json.is_array()) {
    if (json.size() != 3) return std::unexpected("invalid length " + std::to_string(json.size()) + ", expected struct Source with 3 elements");
    repository = &json[0];
    root = &json[1];
    channel = &json[2];
  } else if (json.is_object()) {
    for (const char* key : {"repository", "trusted_root", "channel"})
      if (!json.contains(key)) return std::unexpected(std::string("missing field `") + key + "`");
    repository = &json.at("repository");
    root = &json.at("trusted_root");
    channel = &json.at("channel");
  } else {
    return std::unexpected("invalid type, expected struct Source");
  }
  Source source;
  auto where = core::repository_preferences::read_source(repository->dump());
  if (!where) {
    const auto& inner = where.error().json_error();
    return std::unexpected(inner ? inner->message : where.error().display());
  }
  source.repository = std::move(*where);
  if (!root->is_string()) return std::unexpected("invalid type for `trusted_root`, expected a path string");
  source.trusted_root = root->get<std::string>();
  auto channel_value = distribution::decode::stored<model::Channel>(channel->dump());
  if (!channel_value) {
    const auto& inner = channel_value.error().json_error();
    return std::unexpected(inner ? inner->message : channel_value.error().display());
  }
  source.channel = *channel_value;
  return source;
}

Param<Source> source_arg(std::string_view key) { return arg::record<Source>(key, read_source); }

// A repair, or an upgrade to the catalog release with this manifest digest.
struct Replacement {
  bool upgrade = false;
  std::string release_id;
  std::string expected_sha256;
};

std::expected<Replacement, std::string> read_replacement(const nlohmann::json& json) {
  if (!json.is_object()) return std::unexpected("invalid type, expected internally tagged enum Replacement");
  const auto kind = json.find("kind");
  if (kind == json.end()) return std::unexpected("missing field `kind`");
  if (!kind->is_string()) return std::unexpected("invalid type for `kind`, expected a string");
  const std::string tag = kind->get<std::string>();
  if (tag == "repair") return Replacement{};
  if (tag != "upgrade") return std::unexpected("unknown variant `" + tag + "`, expected `repair` or `upgrade`");
  Replacement upgrade{true, {}, {}};
  for (auto [key, into] : {std::pair{"release_id", &upgrade.release_id}, std::pair{"expected_sha256", &upgrade.expected_sha256}}) {
    const auto value = json.find(key);
    if (value == json.end()) return std::unexpected(std::string("missing field `") + key + "`");
    if (!value->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`, expected a string");
    *into = value->get<std::string>();
  }
  return upgrade;
}

// "recover", "restore" or "purge", also as the one-member object {"purge": null}.
enum class RemovalAction : std::uint8_t { Recover, Restore, Purge };

std::expected<RemovalAction, std::string> read_removal_action(const nlohmann::json& json) {
  std::string name;
  if (json.is_string()) {
    name = json.get<std::string>();
  } else if (json.is_object() && json.size() == 1 && json.begin().value().is_null()) {
    name = json.begin().key();
  } else {
    return std::unexpected("invalid type, expected enum RemovalAction");
  }
  if (name == "recover") return RemovalAction::Recover;
  if (name == "restore") return RemovalAction::Restore;
  if (name == "purge") return RemovalAction::Purge;
  return std::unexpected("unknown variant `" + name + "`, expected one of `recover`, `restore`, `purge`");
}

// The snapshot's view of a project: its id, name and pin.
void write_project_pin(distribution::json::Writer& w, const storage::ProjectRecord& record) {
  w.begin_object();
  w.key("id");
  w.string(record.id);
  w.key("name");
  w.string(record.name);
  w.key("installation_id");
  if (record.installation_id)
    w.i64(*record.installation_id);
  else
    w.null();
  w.end_object();
}

template <class T>
void write_record(distribution::json::Writer& w, std::string_view key, const T& value) {
  w.key(key);
  distribution::record::Codec<T>::write(w, value);
}

// The lists are read one after another, each in one query, then the cache's directory
// behind the database's readiness probe; the cache is the only part whose failure
// still answers, as its error text beside the lists. The panel polls
// this every few seconds over up to a thousand jobs, so the answer is written in one
// pass by the record writer.
CommandResult snapshot(const Application& app) {
  auto engines = on_blocking_pool(app, [&app] { return app.engines()->list(app.spread()); });
  if (!engines) return std::unexpected(CommandError::classified(engines.error()));
  auto projects = on_blocking_pool(app, [&app] { return app.projects()->list(); });
  if (!projects) return std::unexpected(CommandError::classified(projects.error()));
  auto downloads = maintenance::listed_downloads(app);
  if (!downloads) return std::unexpected(CommandError::classified(downloads.error()));
  auto removals = maintenance::listed_removals(app);
  if (!removals) return std::unexpected(CommandError::classified(removals.error()));
  auto directory = app.archive_cache_directory();
  if (!directory) return std::unexpected(CommandError::from(directory.error()));
  const distribution::Spread spread = app.spread();
  auto cache = app.blocking().run([&directory, &spread]() -> distribution::Result<distribution::download::CacheInfo> {
    auto opened = distribution::DownloadCache::open(*directory);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return opened->info(spread);
  });
  if (!cache) return std::unexpected(CommandError::classified(core::engine::EngineError::task(cache.error())));

  distribution::json::Writer w(distribution::json::Style::Compact);
  // Some hundred bytes an item; one allocation instead of a dozen growing ones.
  w.reserve(512 * (engines->size() + projects->size() + downloads->size() + removals->size() + 1));
  w.begin_object();
  write_record(w, "engines", *engines);
  w.key("projects");
  w.begin_array();
  for (const auto& entry : *projects) write_project_pin(w, entry.record);
  w.end_array();
  write_record(w, "downloads", *downloads);
  write_record(w, "removals", *removals);
  w.key("cache");
  if (*cache)
    distribution::download::write_json(w, **cache);
  else
    w.null();
  w.key("cache_error");
  if (*cache)
    w.null();
  else
    w.string(cache->error().display());
  w.end_object();
  return Reply::written(w).answer();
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
  auto replaced = replacement.upgrade
                      ? maintenance::upgrade_managed(app, *provider, source.channel, id, replacement.release_id,
                                                     replacement.expected_sha256, budget, sink)
                      : maintenance::repair_managed(app, *provider, source.channel, id, budget, sink);
  if (!replaced) return std::unexpected(CommandError::classified(replaced.error()));
  if (replacement.upgrade)
    call.state().lifecycle().notify(call.state().host(), "Upgrade completed", "A new QEL engine version is registered.");
  else
    call.state().lifecycle().notify(call.state().host(), "Repair completed",
                                    "A verified replacement engine is registered.");
  Json result = Json::object();
  result["registry_id"] = replaced->installed.registry.id;
  result["abi_changed"] = replaced->abi_changed ? Json(*replaced->abi_changed) : Json();
  return answer(result);
}

}  // namespace

std::vector<Command> maintenance_commands() {
  return {
      row("maintenance_snapshot", Mode::Task, no_activity, args(),
          [](Call& call) { return snapshot(application(call)); }),
      row("maintenance_uninstall", Mode::Task, activity("Quarantine engine"),
           args(arg::integer("id"), arg::boolean("confirmedClosed")),
           [](Call& call, std::int64_t id, bool confirmed_closed) -> CommandResult {
             const Application& app = application(call);
             if (!confirmed_closed) return std::unexpected(distribution_error("Close engine processes before uninstalling"));
             return answer(as_json(removal::uninstall_managed(app, id)));
           }),
      row("maintenance_removal", Mode::Task, activity("Restore or purge engine"),
           args(arg::text("id"), arg::record<RemovalAction>("action", read_removal_action),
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
             return answer(as_json(removal::purge_removed(app, id)));
           }),
      row("maintenance_replace", Mode::Task, activity("Repair or upgrade engine"),
          args(arg::integer("id"), source_arg("source"), arg::record<Replacement>("replacement", read_replacement),
               arg::unsigned_integer("maximumInstalledBytes"), arg::channel("progress")),
          [](Call& call, std::int64_t id, const Source& source, const Replacement& replacement, std::uint64_t budget,
             const ProgressSink& progress) { return replace(call, id, source, replacement, budget, progress); }),
      row("maintenance_updates", Mode::Task, no_activity, args(arg::integer("id"), source_arg("source")),
           [](Call& call, std::int64_t id, const Source& source) -> CommandResult {
             const Application& app = application(call);
             auto provider = repository_provider(app, source.repository, source.trusted_root);
             if (!provider) return std::unexpected(std::move(provider.error()));
             auto candidates = maintenance::updates(app, *provider, source.channel, id);
             if (!candidates) return std::unexpected(CommandError::classified(candidates.error()));
             return answer(Json::parse(candidates->to_json()));
           }),
      task("maintenance_migrate", activity("Migrate project associations"),
           args(arg::integer("source"), arg::integer("destination"), arg::text_list("projects")),
           [](const Application& app, std::int64_t source, std::int64_t destination,
              const std::vector<std::string>& projects) -> Outcome<maintenance::MaintenanceError> {
             auto moved = maintenance::migrate_project_pins(app, source, destination, projects);
             if (!moved) return std::unexpected(std::move(moved.error()));
             return Json(*moved);
           }),
      task("maintenance_recover", activity("Recover installation publication"), args(),
           [](const Application& app) -> Outcome<core::install::InstallError> {
             auto recovered = core::install::recover_installations(app);
             if (!recovered) return std::unexpected(std::move(recovered.error()));
             Json results = Json::array();
             for (const auto& result : *recovered) results.push_back(Json::parse(result.to_json()));
             return results;
           }),
  };
}

}  // namespace qel::desktop
