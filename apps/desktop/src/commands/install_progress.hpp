// The progress records of an engine installation and the rule that thins out the
// archive cache's download reports before they reach the page.
//
// A record is `distribution::Progress` {"phase", "target", "received", "total"},
// written by the record writer: "profile" (the approved profile's id, 0 / 0) once
// before the profile stage, "download" (the archive's signed target, bytes present /
// its signed size) while archives are fetched, "publish" (null, 0 / 0) once
// before publication, and then "publish" (the archive being verified again or
// extracted, bytes done / the staging's total) as publication stages the release,
// at most once per MiB and once at its total.
//
// The download reports are thinned by the archive cache's own
// `distribution::download::ProgressThrottle`, one per installation.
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

}  // namespace qel::desktop::commands
