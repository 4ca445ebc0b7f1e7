// The progress records of an engine installation and the rule that thins out the
// archive cache's download reports before they reach the page.
//
// A record is `distribution::Progress` {"phase", "target", "received", "total"},
// written by the record writer: "profile" (the approved profile's id, 0 / 0) once
// before the profile stage, "download" (the archive's signed target, bytes present /
// its signed size) while archives are fetched, and "publish" (null, 0 / 0) once
// before publication.
//
// `DownloadThrottle` keeps one last-sent count for every archive of a plan: a report
// passes when it is an archive's start (0) or end (received equals total), or when at
// least 1 MiB arrived since the last report that passed; a count below the last one
// counts as nothing new. It is the transfer commands' one throttle. Plain values; one
// installation uses one throttle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/distribution/download/progress.hpp"

namespace qel::desktop::commands {

inline std::string progress_record(std::string_view phase, std::optional<std::string_view> target,
                                   std::uint64_t received, std::uint64_t total) {
  return distribution::to_json(distribution::Progress{
      std::string(phase), target ? std::optional<std::string>(*target) : std::nullopt, received, total});
}

using DownloadThrottle = distribution::download::ProgressThrottle;

}  // namespace qel::desktop::commands
