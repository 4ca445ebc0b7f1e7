/*
 * Collects the state of the download cache and the registry into a support report and writes it as
 * a JSON file into a chosen directory. The registry summary is read on the calling thread and the
 * cache through the blocking pool. Each result is wrapped with its own health, so a failed cache
 * read becomes part of the report rather than ending it. Exporting gathers the report first and
 * then runs the file writing on the pool.
 */
#include "qel/core/app/support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "qel/core/app/application.hpp"
#include "qel/core/base/uuid.hpp"
#include "qel/base/fs.hpp"
#include "qel/distribution/documents/model/installation.hpp"
#include "qel/storage/json.hpp"

namespace qel::core::support {

namespace json = base::json;
namespace dfs = base::fs;

std::string SupportReport::to_json(json::Style style) const { return base::record::write(*this, style); }

SupportReport base_report(Health<distribution::download::CacheInfo> cache, Health<storage::RegistrySummary> registry) {
  SupportReport report{.schema_version = 1,
                       .launcher_version = std::string(product_version),
                       .platform = "linux",
                       .architecture = "x86_64",
#ifdef NDEBUG
                       .debug_build = false,
#else
                       .debug_build = true,
#endif
                       .cache = std::move(cache),
                       .registry = std::move(registry)};
  return report;
}

std::expected<SupportExport, SupportError> write_report(const SupportReport& report,
                                                        const std::filesystem::path& directory) {
  auto resolved = base::fs::canonical(directory);
  if (!resolved) return std::unexpected(SupportError(std::move(resolved).error()));
  const std::filesystem::path& canonical = *resolved;
  if (auto st = base::fs::status(canonical, true); !st || !S_ISDIR(st->st_mode)) {
    return std::unexpected(
        SupportError(base::IoError(std::make_error_code(std::errc::invalid_argument), "Select a directory")));
  }
  auto uuid = random_uuid();
  if (!uuid) return std::unexpected(SupportError(uuid.error()));
  // The fresh UUID keeps repeated exports into one directory from competing for the same name.
  const std::string name = "qel-launcher-support-" + distribution::model::canonical_uuid(*uuid) + ".json";
  const std::string bytes = report.to_json(json::Style::Pretty) + "\n";

  // The whole text goes into a staged file in the target directory and gets its final name only
  // afterwards, so a failed write leaves no partial report under that name.
  auto staged = dfs::StagedFile::create(canonical, ".tmp", bytes, 0666);
  if (!staged) return std::unexpected(SupportError(staged.error()));
  if (auto moved = staged->persist_noreplace(name); !moved)
    return std::unexpected(SupportError(moved.error()));
  // The size counts the newline added after the JSON: 200 bytes of JSON are reported as 201.
  return SupportExport{(canonical / name).string(), bytes.size()};
}

}  // namespace qel::core::support

namespace qel::core {

support::SupportReport support::support_report(const Application& app) {
  using support::Health;
  auto registry = Health<storage::RegistrySummary>::from_result(storage::support::registry_summary(app.store()));
  const std::filesystem::path cache_directory = app.paths().archive_cache();
  // Two results come back nested: the outer one fails when the pooled call itself does, the inner
  // one when the cache cannot be opened or read.
  auto gathered = pooled<support::SupportError>(
      app.blocking(), [cache_directory]() -> distribution::Result<distribution::download::CacheInfo> {
        auto cache = distribution::DownloadCache::open(cache_directory);
        if (!cache) return std::unexpected(cache.error());
        return cache->info();
      });
  auto cache = gathered ? Health<distribution::download::CacheInfo>::from_result(std::move(*gathered))
                        : Health<distribution::download::CacheInfo>::unavailable(
                              errors::ErrorReport::from_error(gathered.error()));
  return support::base_report(std::move(cache), std::move(registry));
}

std::expected<support::SupportExport, support::SupportError> support::export_support_report(const Application& app,
    const std::filesystem::path& directory) {
  const support::SupportReport report = support_report(app);
  // Both captures are references, which works because the call hands back the task's result and so
  // outlasts the task, while `report` is still in scope.
  return pooled(app.blocking(), [&report, &directory] { return support::write_report(report, directory); });
}

}  // namespace qel::core
