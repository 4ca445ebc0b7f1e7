// The project package family: a project's plugin readiness, the two-call change of
// its direct plugin requirements, and the preparation of its plugin environment
// from the package store or from an explicit local environment index. The
// workflows are the core's; each row only picks the repository and runs one.
#include "family.hpp"
#include "qel/core/app/dependency_changes.hpp"
#include "qel/core/app/package_preparation.hpp"
#include "qel/core/app/project_dependencies.hpp"
#include "qel/core/project_manager/manager.hpp"
#include "repository.hpp"

namespace qel::desktop {

namespace {

using namespace commands;
using core::package_preparation::PackageOperation;
using core::project_dependencies::DependencyChange;
using core::repository_preferences::RepositorySource;
namespace preparation = core::package_preparation;
namespace dependencies = core::project_dependencies;

}  // namespace

// The rows differ in where a provider comes from: `project_packages` takes an explicit pair,
// `prepare_project_dependencies` the saved repository when `online`, and
// `prepare_explicit_environment` uses none, just a local path. The first two end in the same core
// call, so a change to its contract touches both.
std::vector<Command> project_package_commands() {
  return {
      // Readiness writes its own record: an index path that is not UTF-8 is the
      // writer's refusal, answered like any result that cannot be written.
      answers<dependencies::ProjectDependencies>(row("project_dependencies", Mode::Task, no_activity,
          args(arg::text("project"), arg::optional(arg::integer("installation"))),
          [](Call& call, const std::string& project, std::optional<std::int64_t> installation) -> CommandResult {
            // A null `installation` is passed on as an empty optional; the row doesn't choose an
            // engine itself.
            auto judged = dependencies::project_dependencies(application(call), project, installation);
            if (!judged) return std::unexpected(CommandError::classified(judged.error()));
            // Writing can fail after the judgement succeeded, so it has its own check. The two
            // failures answer differently: a core error is classified, a writing error becomes
            // `UnwritableResult` with its display text.
            auto text = judged->to_json();
            if (!text) return std::unexpected(UnwritableResult{text.error().display()});
            return answer(Reply::text(std::move(*text)));
          })),
      answers<dependencies::DependencyPlan>(task("change_project_dependencies", activity("Apply project dependencies").when_given("approval"),
           args(arg::text("project"), arg::integer("installation"), arg::described<DependencyChange>("change"),
                arg::optional(arg::text("approval"))),
           [](const Application& app, const std::string& project, std::int64_t installation,
              const DependencyChange& change,
              const std::optional<std::string>& approval) -> Outcome<core::project::ProjectError> {
             // The view points into `approval`, which outlives the call because the plan is
             // returned before this body ends. The conditional keeps absent and empty apart: no
             // approval gives `nullopt`, while an empty string still counts as given. The explicit
             // optional type gives both branches a common type.
             auto plan = pooled(app.blocking(), [&] {
               return dependencies::change_project_dependencies(
                   app, project, installation, change,
                   approval ? std::optional<std::string_view>(*approval) : std::nullopt);
             });
             if (!plan) return std::unexpected(std::move(plan).error());
             return Reply::record(*plan);
           })),
      answers<core::project_plugins::ProjectPluginEnvironment>(row("project_packages", Mode::Task, activity("Prepare project packages"),
          args(arg::text("project"), arg::integer("installation"), arg::described<PackageOperation>("operation"),
               arg::optional(arg::described<RepositorySource>("repository")), arg::optional(arg::path("trustedRoot"))),
          [](Call& call, const std::string& project, std::int64_t installation, PackageOperation operation,
             const std::optional<RepositorySource>& repository,
             const std::optional<fs::path>& trusted_root) -> CommandResult {
            // Differs when just one of the pair is given, for example a trust root without a
            // repository, and refuses before any repository is opened. Past this check, testing
            // `repository` is enough to dereference both.
            if (repository.has_value() != trusted_root.has_value())
              return std::unexpected(
                  distribution_error("Provide both the package repository and its provisioned trust root"));
            const Application& app = application(call);
            // Declared outside the `if` because the preparation below gets a pointer into it; a
            // provider local to the block would be gone by then.
            std::optional<distribution::TrustedProvider> provider;
            if (repository) {
              auto opened = repository_provider(app, *repository, *trusted_root);
              if (!opened) return std::unexpected(std::move(opened).error());
              provider.emplace(std::move(*opened));
            }
            // The core borrows the provider by pointer, and null stands for no repository.
            // `&*provider` is formed only when the optional is set, as dereferencing an empty one
            // is undefined.
            return answer(as_json(preparation::project_packages(app, project, installation, operation,
                                                                 provider ? &*provider : nullptr)));
          })),
      answers<core::project_plugins::ProjectPluginEnvironment>(task("prepare_project_dependencies", activity("Prepare project dependencies"),
           args(arg::text("project"), arg::integer("installation"), arg::described<PackageOperation>("operation"),
                arg::boolean("online")),
           [](const Application& app, const std::string& project, std::int64_t installation,
              PackageOperation operation, bool online) -> Outcome<core::project::ProjectError> {
             // Holds the whole saved pair, provider and channel, for the length of the body, since
             // the call at the end points into it. It stays empty when `online` is false.
             std::optional<std::pair<distribution::TrustedProvider, distribution::model::Channel>> saved;
             if (online) {
               // Opened only for an online preparation, so an offline one can't fail on the saved
               // repository's configuration. A failure here ends the command before any
               // preparation starts.
               auto opened = pooled(app.blocking(), [&app] { return app.configured_repository(); });
               if (!opened) return std::unexpected(std::move(opened).error());
               saved.emplace(std::move(*opened));
             }
             // Passes the provider half of the pair, or null when offline. `saved` is destroyed
             // after the return value is built, so the pointer is valid throughout the call.
             return as_json(preparation::project_packages(app, project, installation, operation,
                                                          saved ? &saved->first : nullptr));
           })),
      answers<core::project_plugins::ProjectPluginEnvironment>(task("prepare_explicit_environment", activity("Prepare explicit local plugin environment"),
           args(arg::text("project"), arg::integer("installation"), arg::path("environment")),
           [](const Application& app, const std::string& project, std::int64_t installation,
              const fs::path& environment) {
             // The index path goes straight to the project manager, on the blocking pool, without
             // a provider being opened at any point.
             return as_json(pooled(
                 app.blocking(), [&] { return app.projects()->plugins(project, installation, environment); }));
           })),
  };
}

}  // namespace qel::desktop
