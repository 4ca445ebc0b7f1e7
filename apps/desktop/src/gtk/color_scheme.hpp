// The desktop's colour-scheme preference, read from the settings portal on the
// session bus and followed while the program runs.
//
// The "system" theme of the interface is whatever the desktop prefers. The settings
// portal publishes it as the setting "color-scheme" of the namespace
// "org.freedesktop.appearance" (0: no preference, 1: prefer dark, 2: prefer light) and
// announces every change with its SettingChanged signal. Without a portal (no session
// bus, no service, an unreadable answer) nothing is reported and the web view keeps
// its own preference. No GTK here: the program applies what it is told.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qel::desktop::platform {

enum class ColorScheme : std::uint8_t { NoPreference, PreferDark, PreferLight };

class ColorSchemeWatch {
 public:
  using Changed = std::function<void(ColorScheme)>;

  // Connects to the bus at `bus_address` (the session bus when none) on a thread of
  // its own, reads the setting and then listens for its changes. `changed` runs on
  // that thread: with the value read, then with each new value. Null when the thread
  // cannot start; a bus or portal that is not there is no failure, it only reports
  // nothing.
  static std::unique_ptr<ColorSchemeWatch> start(std::optional<std::string> bus_address, Changed changed);

  // Stops listening and joins the thread.
  ~ColorSchemeWatch();
  ColorSchemeWatch(const ColorSchemeWatch&) = delete;
  ColorSchemeWatch& operator=(const ColorSchemeWatch&) = delete;

  struct State;

 private:
  explicit ColorSchemeWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The portal's number as a scheme; values it may add later count as no preference.
ColorScheme color_scheme_from(std::uint32_t value);

}  // namespace qel::desktop::platform
