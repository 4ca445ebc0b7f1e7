#include "window_state.hpp"

#include <algorithm>

#include "qel/base/decode.hpp"
#include "qel/base/fs.hpp"
#include "qel/base/record.hpp"

namespace qel::base::record {
template <>
struct Fields<desktop::gtk::WindowState> {
  using S = desktop::gtk::WindowState;
  static constexpr std::string_view name = "WindowState";
  static constexpr auto fields =
      std::tuple{required("width", &S::width), required("height", &S::height), optional("x", &S::x),
                 optional("y", &S::y), defaulted("maximized", &S::maximized), defaulted("fullscreen", &S::fullscreen)};
};
}  // namespace qel::base::record

namespace qel::desktop::gtk {
namespace {
// Far more than a few windows' worth; anything larger is not ours.
constexpr std::uint64_t state_cap = 65'536;
// Larger than any screen; a stored size beyond it is damage, not a preference.
constexpr std::uint32_t size_limit = 32'768;
}  // namespace

WindowStates load_window_states(const std::filesystem::path& file) {
  auto bytes = base::fs::read_capped(file, state_cap);
  if (!bytes) return {};
  auto states = base::decode::decode<WindowStates>(*bytes, state_cap);
  if (!states) return {};
  return std::move(*states);
}

distribution::Status save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  // A folder that cannot be made fails the write below.
  (void)base::fs::make_private_directories(file.parent_path());
  return base::fs::write_atomic(file, base::record::pretty(states) + "\n", base::fs::private_file_mode);
}

WindowState restored_state(const WindowStates& states, const std::string& label, int default_width,
                           int default_height, int min_width, int min_height) {
  WindowState state;
  if (const auto it = states.find(label); it != states.end()) state = it->second;
  if (state.width == 0 || state.width > size_limit) state.width = static_cast<std::uint32_t>(default_width);
  if (state.height == 0 || state.height > size_limit) state.height = static_cast<std::uint32_t>(default_height);
  state.width = std::max(state.width, static_cast<std::uint32_t>(min_width));
  state.height = std::max(state.height, static_cast<std::uint32_t>(min_height));
  if (!state.x || !state.y) state.x = state.y = std::nullopt;
  return state;
}

}  // namespace qel::desktop::gtk
