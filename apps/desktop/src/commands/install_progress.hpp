// The progress records of an engine installation and the rule that thins out the
// archive cache's download reports before they reach the page.
//
// A record is {"phase", "target", "received", "total"}: "profile" (the approved
// profile's id, 0 / 0) once before the profile stage, "download" (the archive's
// signed target, bytes present / its signed size) while archives are fetched, and
// "publish" (null, 0 / 0) once before publication.
//
// `DownloadThrottle` keeps one last-sent count for every archive of a plan: a report
// passes when it is an archive's start (0) or end (received equals total), or when at
// least 1 MiB arrived since the last report that passed; a count below the last one
// counts as nothing new. Plain values; one installation uses one throttle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qel::desktop::commands {

inline std::string progress_record(std::string_view phase, std::optional<std::string_view> target,
                                   std::uint64_t received, std::uint64_t total) {
  nlohmann::ordered_json record;
  record["phase"] = phase;
  record["target"] = target ? nlohmann::ordered_json(*target) : nlohmann::ordered_json();
  record["received"] = received;
  record["total"] = total;
  return record.dump();
}

class DownloadThrottle {
 public:
  static constexpr std::uint64_t step = 1'048'576;

  // Whether the report is sent; a sent one becomes the last.
  bool admit(std::uint64_t received, std::uint64_t total) {
    const std::uint64_t since = received < last_ ? 0 : received - last_;
    if (received != 0 && received != total && since < step) return false;
    last_ = received;
    return true;
  }

 private:
  std::uint64_t last_ = 0;
};

}  // namespace qel::desktop::commands
