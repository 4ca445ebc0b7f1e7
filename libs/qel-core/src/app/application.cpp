/*
 * Sets up the application's long-lived state and answers the queries that need it. `open` goes
 * through the store, the removal of leftovers and the two managers in that order, and the
 * destructor takes the managers down ahead of the pool. Settings are read from the store at call
 * time, with no copy kept here. Providers are opened afresh on each request, and a configured one
 * is handed out only while its root identity equals the one saved with the preferences.
 */
#include "qel/core/app/application.hpp"

#include "qel/core/app/project_creation.hpp"
#include "qel/core/base/logging.hpp"
#include "qel/core/base/performance.hpp"

#include "qel/core/engine/manager.hpp"
#include "qel/core/project_manager/manager.hpp"
#include "qel/storage/json.hpp"

namespace qel::core {

std::expected<std::string, base::JsonError> Diagnostics::to_json() const {
  return paths_json(*this);
}

std::expected<std::string, base::JsonError> StartupSnapshot::to_json() const {
  return paths_json(*this);
}

// Leaves both managers null; `open` fills them in afterwards, because they are built from the
// members set here.
Application::Application(AppPaths paths, storage::Store store)
    : paths_(std::move(paths)), store_(std::move(store)), pool_(std::make_unique<BlockingPool>(blocking_threads)) {}

// The managers are held through smart pointers, so a move leaves them at their addresses and the
// emptied source has nothing to reset in its destructor.
Application::Application(Application&&) noexcept = default;
Application& Application::operator=(Application&&) noexcept = default;
// The managers go before the pool: their process watcher may still hand work to the
// pool (the end of a project creation's archive tool) until it is joined.
Application::~Application() {
  // The project manager goes first because it holds its own copy of the engine manager.
  projects_.reset();
  engines_.reset();
}

std::expected<Application, AppError> Application::open(AppPaths paths) {
  auto store = storage::Store::open(paths.database);
  if (!store) return std::unexpected(AppError(std::move(store.error())));
  logging::logger(logging::core_target)->info("application storage initialized");
  project_creation::remove_leftovers(paths.data);
  // `paths` and the store are moved from here: the lines above must read `paths.database` and
  // `paths.data` first, and the lines below go through `app`.
  Application app(std::move(paths), std::move(*store));
  // The engine manager has its own store handle and copies of logs and data; the
  // project manager a copy of the engine manager (sharing its process table), data
  // and a store handle.
  app.engines_ = std::make_shared<engine::EngineManager>(app.store_, app.paths_.logs, app.paths_.data);
  // Dereferences the engine manager made just before, so the two assignments cannot change places.
  app.projects_ = std::make_shared<project::ProjectManager>(*app.engines_, app.paths_.data, app.store_);
  return app;
}

Diagnostics Application::diagnostics_snapshot() const {
  return Diagnostics{std::string(product_version), "linux", "x86_64", true, paths_};
}

std::expected<storage::Settings, AppError> Application::settings() const {
  auto settings = storage::settings::get(store_);
  if (!settings) return std::unexpected(AppError(std::move(settings.error())));
  return std::move(*settings);
}

// The settings are read only to prove that the store still answers; their value is dropped, and a
// failure is returned in place of the snapshot.
std::expected<Diagnostics, AppError> Application::diagnostics() const {
  if (auto probe = settings(); !probe) return std::unexpected(std::move(probe.error()));
  return diagnostics_snapshot();
}

// Probes the store directly and not through `settings()`, because the declared error here is
// `StorageError` and not `AppError`.
std::expected<std::filesystem::path, storage::StorageError> Application::archive_cache_directory() const {
  if (auto probe = storage::settings::get(store_); !probe) return std::unexpected(std::move(probe.error()));
  return diagnostics_snapshot().paths.archive_cache();
}

std::expected<StartupSnapshot, AppError> Application::startup_snapshot() const {
  // Started before the settings are read, so the reported time includes the store access. A failed
  // read returns early and reports no time.
  const performance::Stopwatch watch;
  auto settings = this->settings();
  if (!settings) return std::unexpected(std::move(settings.error()));
  StartupSnapshot snapshot{*settings, diagnostics_snapshot()};
  performance::emit("initial desktop state loaded",
                    {{"operation", std::string_view("startup_snapshot")}, {"elapsed_us", watch.elapsed_us()}});
  return snapshot;
}

std::expected<storage::Settings, AppError> Application::set_theme(storage::Theme theme) const {
  if (auto stored = storage::settings::set_theme(store_, theme); !stored)
    return std::unexpected(AppError(std::move(stored.error())));
  logging::logger(logging::core_target)->info("theme updated theme={}", storage::debug_text(theme));
  // Built from the argument and not read back, so a field added to `Settings` would show its
  // default here until this line sets it.
  return storage::Settings{theme};
}

project::Result<distribution::TrustedProvider> Application::open_repository(
    const repository_preferences::RepositorySource& source, const std::filesystem::path& trusted_root,
    const distribution::tuf::CancelToken& cancel) const {
  using Kind = repository_preferences::RepositorySource::Kind;
  // Anything but `Local` is opened as HTTPS, so a further kind would need its own branch here.
  auto provider = source.kind == Kind::Local
                      ? distribution::TrustedProvider::open(source.location, trusted_root, trust_base(), cancel)
                      : distribution::TrustedProvider::open_https(source.location, trusted_root, trust_base(), cancel);
  if (!provider) return std::unexpected(project::ProjectError(std::move(provider.error())));
  return std::move(*provider);
}

project::Result<std::optional<repository_preferences::SavedRepository>> Application::repository_preferences() const {
  auto text = storage::settings::distribution_preferences(store_);
  if (!text) return std::unexpected(project::ProjectError(std::move(text.error())));
  // Nothing saved is a success without a value, while saved text that does not parse is an error.
  // `configured_repository` turns the first into a request to configure a repository.
  if (!*text) return std::nullopt;
  auto saved = repository_preferences::read_saved(**text);
  if (!saved) return std::unexpected(project::ProjectError(std::move(saved.error())));
  return std::move(*saved);
}

project::Result<std::pair<distribution::TrustedProvider, distribution::model::Channel>>
Application::configured_repository(const distribution::tuf::CancelToken& cancel) const {
  auto saved = repository_preferences();
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (!*saved) return std::unexpected(project::invalid("Configure a trusted distribution repository in Settings."));
  const auto& preferences = (*saved)->preferences;
  auto provider = open_repository(preferences.source, preferences.trusted_root, cancel);
  if (!provider) return std::unexpected(std::move(provider.error()));
  if (provider->root_identity() != (*saved)->root_identity) {
    // Replacing the provider closes it first, so its trust state is free when the
    // caller hears of the change.
    provider = std::unexpected(
        project::invalid("The provisioned trust root changed. Review the publisher and save the repository again."));
    return std::unexpected(std::move(provider.error()));
  }
  return std::pair(std::move(*provider), preferences.channel);
}

// Works from the request alone: the saved preferences are not read, so changing them does not
// alter which repository is opened. No root identity is compared here, which leaves that to the
// caller.
distribution::Result<distribution::TrustedProvider> Application::download_provider(
    const download_jobs::DownloadRequest& request, const distribution::tuf::CancelToken& cancel) const {
  if (request.https)
    return distribution::TrustedProvider::open_https(request.repository, request.trusted_root, trust_base(), cancel);
  return distribution::TrustedProvider::open(request.repository, request.trusted_root, trust_base(), cancel);
}

}  // namespace qel::core
