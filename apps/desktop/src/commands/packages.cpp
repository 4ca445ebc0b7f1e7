// The package family: the plugin and content packages of a signed repository for a
// registered engine, projects made from installed samples and templates, and the
// package store's pins, offline verification and maintenance.
//
// Every body's work (repository, database and files) runs on the blocking pool.
// Commands without a repository argument use the saved repository; the two content
// commands that name one take the pair "repository" and "trustedRoot" whole or not at
// all.
#include <future>
#include <memory>
#include <optional>

#include "family.hpp"
#include "qel/core/app/content_packages.hpp"
#include "qel/core/app/package_operations.hpp"
#include "qel/core/app/project_creation.hpp"
#include "qel/core/project_manager/error.hpp"
#include "qel/storage/json.hpp"
#include "repository.hpp"

namespace qel::desktop {

namespace {

using namespace commands;
using core::project::ProjectError;
using core::project::ProjectManagerError;
using distribution::content::ContentKind;
using RepositorySource = core::repository_preferences::RepositorySource;
namespace operations = core::package_operations;

// Shared refusal text of `create_from_content`, answered when one half of the repository pair
// arrives without the other.
constexpr std::string_view kBothOrNeither = "Provide both the package repository and its provisioned trust root";

// A list of offers or a plan through the module's own JSON writer, answered as the
// writer's compact text: a catalog holds thousands of offers, and reading that text
// back into a JSON value only to write it again doubled the command's work.
template <class T>
Outcome<ProjectError> written(core::project::Result<T> result) {
  // The rvalue `error()` moves the error out instead of copying it; `result` is not read again on
  // this path.
  if (!result) return std::unexpected(std::move(result).error());
  // The `requires` test picks the writer at compile time. A list has a `value_type` and a writer
  // that takes a span, so a vector of `PluginOffer` goes through as a span over its elements
  // without a copy. A plan has no `value_type`, which makes the test false rather than an error,
  // and the object itself goes to its own overload. A new list type without a span writer would
  // fall to the second branch too.
  if constexpr (requires { core::package_catalog::to_json(std::span<const typename T::value_type>(*result)); })
    return Reply::text(core::package_catalog::to_json(std::span<const typename T::value_type>(*result)));
  else
    return Reply::text(core::package_catalog::to_json(*result));
}

// Creates the project and waits for the creation's end; the archive tool runs as a
// child process of the creation, not of this thread.
core::project::ManagerResult<storage::ProjectRecord> create_project(
    const Application& app, std::string digest, std::int64_t installation, fs::path destination,
    std::optional<distribution::TrustedProvider> provider) {
  // The promise is held by `shared_ptr` because `std::promise` cannot be copied: the completion
  // callback stays copyable, and the shared state lives as long as either side holds it.
  auto promise = std::make_shared<std::promise<core::project::ManagerResult<storage::ProjectRecord>>>();
  // The future is taken before the creation starts, since the callback captures just the promise
  // and may run on another thread, or even before the call below returns.
  auto future = promise->get_future();
  // The digest, destination and provider are moved in, so they must not be read after this call.
  // The callback has to run exactly once: a second `set_value` would throw `std::future_error`,
  // and `get()` below waits for the first.
  core::project_creation::create_from_content(
      app, std::move(digest), installation, std::move(destination), std::move(provider),
      [promise](core::project::ManagerResult<storage::ProjectRecord> result) { promise->set_value(std::move(result)); });
  // Blocks the calling thread with no timeout, then moves the result out, success or failure
  // alike. Callers must therefore be on a thread that may wait; both creation rows run as task
  // commands.
  return future.get();
}

// Turns the manager's result into a command outcome, shared by both creation rows so that they
// answer a new project with the same record.
Outcome<ProjectManagerError> created(core::project::ManagerResult<storage::ProjectRecord> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return Reply::record(*result);
}

// The saved repository when `online`, else none.
core::project::Result<std::optional<distribution::TrustedProvider>> saved_if(const Application& app, bool online) {
  // Offline is a success holding an empty optional, not an error, and the saved configuration
  // isn't even opened. Callers so have two things to tell apart: a failed result, and a good one
  // without a provider.
  if (!online) return std::optional<distribution::TrustedProvider>();
  auto opened = pooled(app.blocking(), [&app] { return app.configured_repository(); });
  if (!opened) return std::unexpected(std::move(opened).error());
  // The saved configuration is a pair of provider and channel; creation needs no channel, so the
  // provider alone is moved out.
  return std::optional<distribution::TrustedProvider>(std::move(opened->first));
}

}  // namespace

// Each row lists its arguments in the order of its body's parameters. Neighbours of the same type,
// such as `id` and `version`, would still compile when swapped, so change both lists together. A
// `task` body receives the application and returns an outcome with one typed error; the `row`
// bodies receive the call and return a finished `CommandResult`, which lets them mix repository
// errors with those of the core. `when_given` must repeat the argument's name exactly.
std::vector<Command> package_commands() {
  return {
      answers<std::vector<core::package_catalog::PluginOffer>>(task("plugin_catalog", no_activity, args(arg::integer("installation"), arg::boolean("includeOtherBuilds")),
           [](const Application& app, std::int64_t installation, bool other_builds) {
             return written(pooled(
                 app.blocking(), [&] { return operations::plugin_catalog(app, installation, other_builds); }));
           })),
      // Only the applying call, which carries the confirmed fingerprint, is an activity.
      answers<core::package_catalog::NativePackagePlan>(task("acquire_plugin", activity("Install plugin packages").when_given("confirmed"),
           args(arg::integer("installation"), arg::text("id"), arg::text("version"),
                arg::optional(arg::text("confirmed")), arg::boolean("repair")),
           [](const Application& app, std::int64_t installation, const std::string& id, const std::string& version,
              const std::optional<std::string>& confirmed, bool repair) {
             // Both calls of the exchange take this path: without `confirmed` the empty optional
             // is passed on, with it the fingerprint, and either way the answer is a plan.
             return written(pooled(app.blocking(), [&] {
               return operations::acquire_plugin(app, installation, id, version, confirmed, repair);
             }));
           })),
      answers<std::vector<core::package_catalog::ContentOffer>>(task("content_catalog", no_activity, args(arg::integer("installation"), arg::described<ContentKind>("kind")),
           [](const Application& app, std::int64_t installation, ContentKind kind) {
             return written(
                 pooled(app.blocking(), [&] { return operations::content_catalog(app, installation, kind); }));
           })),
      answers<core::content_packages::InstalledContent>(row("install_content", Mode::Task, no_activity,
          args(arg::described<RepositorySource>("repository"), arg::path("trustedRoot"),
               arg::described<ContentKind>("kind"), arg::text("id"), arg::text("version")),
          [](Call& call, const RepositorySource& source, const fs::path& root, ContentKind kind,
             const std::string& id, const std::string& version) -> CommandResult {
            const Application& app = application(call);
            // The provider is opened before the pooled work, and its error is already a command
            // error, so it is passed on without being classified.
            auto provider = repository_provider(app, source, root);
            if (!provider) return std::unexpected(std::move(provider).error());
            return answer(as_json(pooled(app.blocking(), [&] {
              return core::content_packages::install_content(app, *provider, kind, id, version);
            })));
          })),
      answers<core::content_packages::InstalledContent>(task("acquire_content", activity("Install reference project"),
           args(arg::described<ContentKind>("kind"), arg::text("id"), arg::text("version")),
           [](const Application& app, ContentKind kind, const std::string& id, const std::string& version) {
             // The return type is spelled out because the two `return` statements have different
             // types, `std::unexpected` and the install result, which a lambda can't deduce.
             // Opening the repository and installing share one pooled task, so the provider stays
             // a local of that task for the whole installation.
             return as_json(pooled(app.blocking(), [&]() -> core::project::Result<core::content_packages::InstalledContent> {
               auto repository = app.configured_repository();
               if (!repository) return std::unexpected(std::move(repository).error());
               return core::content_packages::install_content(app, repository->first, kind, id, version);
             }));
           })),
      answers<storage::ProjectRecord>(row("create_from_content", Mode::Task, no_activity,
          args(arg::text("digest"), arg::integer("installation"), arg::path("destination"),
               arg::optional(arg::described<RepositorySource>("repository")), arg::optional(arg::path("trustedRoot"))),
          [](Call& call, std::string digest, std::int64_t installation, fs::path destination,
             const std::optional<RepositorySource>& source, const std::optional<fs::path>& root) -> CommandResult {
            // True when exactly one of the two is present: a repository with a null `trustedRoot`
            // is refused, while both or neither pass. This runs before anything is opened or
            // created, and makes `*root` below sound once `source` is known to be set.
            if (source.has_value() != root.has_value())
              return std::unexpected(distribution_error(std::string(kBothOrNeither)));
            const Application& app = application(call);
            // Stays empty when the pair was left out, and creation then receives no provider; the
            // saved repository is not used in its place here.
            std::optional<distribution::TrustedProvider> provider;
            if (source) {
              auto opened = repository_provider(app, *source, *root);
              if (!opened) return std::unexpected(std::move(opened).error());
              provider.emplace(std::move(*opened));
            }
            return answer(created(
                create_project(app, std::move(digest), installation, std::move(destination), std::move(provider))));
          })),
      answers<storage::ProjectRecord>(task("create_reference_project", activity("Create project"),
           args(arg::text("digest"), arg::integer("installation"), arg::path("destination"), arg::boolean("online")),
           [](const Application& app, std::string digest, std::int64_t installation, fs::path destination,
              bool online) -> Outcome<ProjectManagerError> {
             // Two layers: the outer result says whether opening worked, the inner optional
             // whether there is a provider at all. With `online` false the outer one succeeds and
             // the inner one is empty.
             auto provider = saved_if(app, online);
             // Opening fails with a project error but this row answers with the manager's error
             // type, so the error is wrapped to keep a single type for the outcome.
             if (!provider) return std::unexpected(ProjectManagerError(std::move(provider).error()));
             // `*provider` unwraps the result alone; the optional inside is moved on as it is,
             // empty when offline.
             return created(
                 create_project(app, std::move(digest), installation, std::move(destination), std::move(*provider)));
           })),
      answers<void>(task("pin_package", no_activity, args(arg::text("digest"), arg::boolean("retain")),
           [](const Application& app, const std::string& digest, bool retain) {
             return as_json(pooled(app.blocking(), [&] { return operations::pin_package(app, digest, retain); }));
           })),
      answers<distribution::plugin::store::PackageMaintenanceReport>(task("maintain_packages", no_activity,
           args(arg::optional(arg::text("digest")), arg::boolean("apply"), arg::unsigned_integer("limit")),
           [](const Application& app, const std::optional<std::string>& digest, bool apply, std::uint64_t limit) {
             // A missing digest reaches the operation as an empty optional, so its meaning is
             // decided there and not in this row.
             return as_json(
                 pooled(app.blocking(), [&] { return operations::maintain_packages(app, digest, apply, limit); }));
           })),
      answers<void>(task("verify_package", activity("Verify installed package"), args(arg::text("digest")),
           [](const Application& app, const std::string& digest) {
             return as_json(pooled(app.blocking(), [&] { return operations::verify_package(app, digest); }));
           })),
  };
}

}  // namespace qel::desktop
