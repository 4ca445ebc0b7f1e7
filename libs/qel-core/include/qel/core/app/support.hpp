// Support reports: a small JSON document about the local state that holds no path,
// name or setting of the user: the program's version and platform, the archive
// cache's summary and the counts of the registry and its journals.
//
// A section that cannot be gathered does not fail the report: `Health` holds either
// the section's data or the classification of the error that kept it away.
// `write_report` puts a report into a directory the user chose as a new file that
// gets its final name only once it is complete and flushed, and never replaces an
// existing file. Pure values apart from `write_report`, which blocks on the disk.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "qel/base/error.hpp"
#include "qel/base/json/writer.hpp"
#include "qel/base/record.hpp"
#include "qel/core/app/errors.hpp"
#include "qel/distribution/download/cache.hpp"
#include "qel/distribution/error.hpp"
#include "qel/storage/json.hpp"
#include "qel/storage/support.hpp"

namespace qel::core {
class Application;
}

namespace qel::core::support {

// The two states of a report section, each a record of its own so that the section
// is written as one tagged record (below).
template <class T>
struct Available {
  T data;
  bool operator==(const Available&) const = default;
};
struct Unavailable {
  errors::ErrorReport error;
  bool operator==(const Unavailable&) const = default;
};

// The availability of one report section: {"status":"available","data":...} or
// {"status":"unavailable","error":{"code","guidance"}}.
template <class T>
struct Health {
  std::variant<Available<T>, Unavailable> value;

  static Health available(T data) { return Health{Available<T>{std::move(data)}}; }
  static Health unavailable(errors::ErrorReport error) { return Health{Unavailable{std::move(error)}}; }
  template <class E>
  static Health from_result(std::expected<T, E> result) {
    if (result) return available(std::move(*result));
    return unavailable(errors::ErrorReport::from_error(result.error()));
  }

  bool operator==(const Health&) const = default;
};

// Written from its description (below), keys in this order: the exported file is
// read by people and tools that expect them so.
struct SupportReport {
  std::uint32_t schema_version = 1;
  std::string launcher_version;
  std::string platform;
  std::string architecture;
  bool debug_build = false;
  Health<distribution::download::CacheInfo> cache;
  Health<storage::RegistrySummary> registry;

  // Compact for the interface, pretty (two-space indentation) for the exported file.
  std::string to_json(base::json::Style style) const;
  bool operator==(const SupportReport&) const = default;
};

// The result of an export: the written file and its size in bytes; written {"path",
// "bytes"}.
struct SupportExport {
  std::string path;
  std::uint64_t bytes = 0;

  bool operator==(const SupportExport&) const = default;
};

// The alternatives, each of its kind: `display()` is the inner text for `Io`
// and `Json`, "support worker failed: {}" for `Worker`; `source()` is none for `Io`
// and `Json` (both are leaves) and the worker failure's text for `Worker`;
// `Invalid` is a refusal of the foundation's, shown unchanged ("invalid_input").
enum class SupportErrorKind : std::uint8_t { Io, Json, Worker, Invalid };

class SupportError
    : public ModuleError<Of<SupportErrorKind::Io, base::IoError>,
                         Of<SupportErrorKind::Json, base::JsonError>,
                         Of<SupportErrorKind::Worker, WorkerFailure<"support worker failed: ">>,
                         Of<SupportErrorKind::Invalid, Refusal>> {
 public:
  using Kind = SupportErrorKind;

  using ModuleError::ModuleError;
  // A blocking worker that failed; `detail` is its failure's text.
  static SupportError worker(std::string detail) { return SupportError(TaskFailure{std::move(detail)}); }
};

// The constant part of a report: schema 1, "0.1.0", "linux", "x86_64" and whether
// this is a build without NDEBUG; both sections are to be filled in by the caller.
SupportReport base_report(Health<distribution::download::CacheInfo> cache,
                          Health<storage::RegistrySummary> registry);

// Writes `report` pretty-printed, with one final line feed, as
// "qel-launcher-support-<random UUID>.json" into the canonical form of `directory`.
// Something other than a directory (links followed) is `Io` with the invalid-input
// kind and the text "Select a directory", before any file is made. Runs blocking.
std::expected<SupportExport, SupportError> write_report(const SupportReport& report,
                                                        const std::filesystem::path& directory);

// ---- The workflows, over the application's store, paths and blocking pool. Each
// blocks its caller while its file work runs on the pool and holds no lock: call
// them from a thread outside the pool.

// The support report: schema, version, platform, and the archive cache and registry
// sections, each "unavailable" with its classified error when it cannot be read.
SupportReport support_report(const Application& app);
// A fresh report, written into `directory` as a new file.
std::expected<SupportExport, SupportError> export_support_report(const Application& app,
                                                                 const std::filesystem::path& directory);

}  // namespace qel::core::support

namespace qel::base::record {

// The report and its sections: written for the interface and the exported file,
// never read back.
template <class T>
struct Fields<core::support::Available<T>> {
  using R = core::support::Available<T>;
  static constexpr std::string_view name = "Available";
  static constexpr bool write_only = true;
  static constexpr auto fields = std::tuple{required("data", &R::data)};
};

template <>
struct Fields<core::support::Unavailable> {
  using R = core::support::Unavailable;
  static constexpr std::string_view name = "Unavailable";
  static constexpr bool write_only = true;
  static constexpr auto fields = std::tuple{required("error", &R::error)};
};

template <class T>
struct Variants<core::support::Health<T>> {
  using H = core::support::Health<T>;
  static constexpr std::string_view name = "Health";
  static constexpr std::string_view tag = "status";
  static constexpr std::array<std::string_view, 2> spellings{"available", "unavailable"};
  using Alternatives = decltype(H::value);
  static const Alternatives& alternatives(const H& health) { return health.value; }
  static H from(Alternatives a) { return H{std::move(a)}; }
};

template <>
struct Fields<core::support::SupportReport> {
  using R = core::support::SupportReport;
  static constexpr std::string_view name = "SupportReport";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      std::tuple{required("schema_version", &R::schema_version), required("launcher_version", &R::launcher_version),
                 required("platform", &R::platform),           required("architecture", &R::architecture),
                 required("debug_build", &R::debug_build),     required("cache", &R::cache),
                 required("registry", &R::registry)};
};

template <>
struct Fields<core::support::SupportExport> {
  using R = core::support::SupportExport;
  static constexpr std::string_view name = "SupportExport";
  static constexpr bool write_only = true;
  static constexpr auto fields = std::tuple{required("path", &R::path), required("bytes", &R::bytes)};
};

}  // namespace qel::base::record
