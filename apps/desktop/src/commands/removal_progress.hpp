// The progress line of an uninstall or a purge, which have no progress channel: the
// command keeps it in its lifecycle activity (`Lifecycle::report_progress`), where
// the page, which reads the lifecycle status every second anyway, finds it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "qel/core/app/removal.hpp"
#include "qel/desktop/lifecycle.hpp"

namespace qel::desktop::commands {

inline std::string removal_progress_line(const core::removal::Progress& progress) {
  using Phase = core::removal::Progress::Phase;
  const auto gib = [](std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
    return std::string(text);
  };
  switch (progress.phase) {
    case Phase::Moving:
      return "Moving " + progress.path + " into quarantine";
    case Phase::Verifying:
      if (progress.path.empty())
        return "Verified " + std::to_string(progress.total) + " files; looking for files the inventory does not list";
      return "Verifying " + progress.path + ": " + std::to_string(progress.done) + " of " +
             std::to_string(progress.total) + " files, " + gib(progress.bytes) + " of " + gib(progress.total_bytes) +
             " GiB checked";
    case Phase::Deleting:
      return "Deleting " + progress.path + ": " + std::to_string(progress.done) + " of " +
             std::to_string(progress.total) + " entries deleted";
  }
  return {};
}

// What tells `command`'s running activity how far its removal is.
inline core::removal::ProgressReport removal_progress(const lifecycle::Lifecycle& lifecycle, std::string_view command) {
  return [lifecycle, command = std::string(command)](const core::removal::Progress& progress) {
    lifecycle.report_progress(command, removal_progress_line(progress));
  };
}

}  // namespace qel::desktop::commands
