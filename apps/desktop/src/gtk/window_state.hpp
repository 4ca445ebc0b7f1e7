// Window geometry kept across runs: size, position, maximized and fullscreen of each
// window, by window label, in one JSON file of the shell's own storage.
//
// Visibility is deliberately not kept: a window last hidden to the tray must not
// come back invisible when the next run has no tray, or before the interface has
// switched closing to the tray on again.
//
// A missing, oversized or unreadable file is an empty set of states; a stored size
// is clamped to the window's minimum when restored. No GTK here: values only, and
// the file through the file-system layer (atomic replace, capped read).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "qel/distribution/error.hpp"

namespace qel::desktop::gtk {

struct WindowState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  bool maximized = false;
  bool fullscreen = false;

  bool operator==(const WindowState&) const = default;
};

using WindowStates = std::map<std::string, WindowState>;

// "window-state.json".
inline constexpr std::string_view window_state_file = "window-state.json";

WindowStates load_window_states(const std::filesystem::path& file);
distribution::Status save_window_states(const std::filesystem::path& file, const WindowStates& states);

// The state to apply to a window of these default and minimum sizes: the stored one
// with its size raised to the minimum (a size of 0 meaning the default), or the
// default size when nothing is stored.
WindowState restored_state(const WindowStates& states, const std::string& label, int default_width,
                           int default_height, int min_width, int min_height);

}  // namespace qel::desktop::gtk
