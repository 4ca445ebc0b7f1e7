// The records of a download job and its error.
//
// - `DownloadRequest`: what the user asked to download, exactly as received:
//   {"repository", "https", "trusted_root", "channel", "release", "components"}.
//   Read with all six keys and no other; "https" must be a boolean and "components"
//   an array of strings (empty is accepted; the plan decides what it means).
// - `Intent`: the request frozen with what the verified repository said when the
//   job was queued: {"request", "root_identity", "release_target", "archives"},
//   stored compact in `download_jobs.request_json`. Read with the four keys; other
//   top-level keys are skipped whatever their value, while the request inside is as
//   strict as the command argument.
// - `DownloadJobError`: the error of the download-job workflows. `Io`, `Storage`,
//   `Json` and `Distribution` show the wrapped error's text unchanged and report its
//   cause; `Invalid` shows its text.
//
// No value is validated beyond its JSON type here; the workflows open the repository
// again and compare. Plain values; pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/base/record.hpp"
#include "qel/core/base/module_error.hpp"
#include "qel/distribution/documents/model/catalog.hpp"
#include "qel/distribution/documents/model/target.hpp"
#include "qel/distribution/error.hpp"
#include "qel/storage/error.hpp"

namespace qel::core::download_jobs {

using distribution::model::Channel;
using distribution::model::Target;

struct DownloadRequest {
  std::string repository;  // the HTTPS base URL when `https`, else a directory path
  bool https = false;
  std::string trusted_root;
  Channel channel = Channel::Stable;
  std::string release;
  std::vector<std::string> components;
  bool operator==(const DownloadRequest&) const = default;
};

struct Intent {
  DownloadRequest request;
  std::string root_identity;
  Target release_target;
  std::vector<Target> archives;
  bool operator==(const Intent&) const = default;
};

std::string to_json(const DownloadRequest& request);
std::string to_json(const Intent& intent);
// One JSON value, nothing but whitespace after it, no size cap; a failure is
// `DistributionError::Json` with the reader's message and position.
distribution::Result<Intent> read_intent(std::string_view text);

// The alternatives, each of its kind.
enum class DownloadJobErrorKind : std::uint8_t { Io, Storage, Json, Distribution, Invalid };

class DownloadJobError
    : public ModuleError<
          Of<DownloadJobErrorKind::Io, base::IoError, "Io">,
          Of<DownloadJobErrorKind::Storage, storage::StorageError, "Storage">,
          Of<DownloadJobErrorKind::Json, base::JsonError, "Json">,
          Of<DownloadJobErrorKind::Distribution, distribution::DistributionError, "Distribution">,
          Of<DownloadJobErrorKind::Invalid, Refusal, "Invalid">> {
 public:
  using Kind = DownloadJobErrorKind;

  using ModuleError::ModuleError;
  static DownloadJobError invalid(std::string text) {
    return DownloadJobError(Refusal{std::move(text)});
  }

  const base::IoError* io_error() const { return get<base::IoError>(); }
  const base::JsonError* json_error() const { return get<base::JsonError>(); }
  const distribution::DistributionError* distribution_error() const { return get<distribution::DistributionError>(); }

  // `debug()`: the variant name with its value's debug form, such as
  // `Invalid("text")`.
};

}  // namespace qel::core::download_jobs

namespace qel::base::record {

template <>
struct Fields<core::download_jobs::DownloadRequest> {
  using R = core::download_jobs::DownloadRequest;
  static constexpr std::string_view name = "DownloadRequest";
  static constexpr auto fields =
      std::tuple{required("repository", &R::repository), required("https", &R::https),
                 required("trusted_root", &R::trusted_root), required("channel", &R::channel),
                 required("release", &R::release), required("components", &R::components)};
};

template <>
struct Fields<core::download_jobs::Intent> {
  using R = core::download_jobs::Intent;
  static constexpr std::string_view name = "Intent";
  static constexpr auto fields =
      std::tuple{required("request", &R::request), required("root_identity", &R::root_identity),
                 required("release_target", &R::release_target), required("archives", &R::archives)};
};

}  // namespace qel::base::record
