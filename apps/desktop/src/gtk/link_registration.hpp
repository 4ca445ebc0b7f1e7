// Registration of this program as the user's handler of `qel://` links.
//
// Two files of the desktop's per-user configuration are kept: the desktop entry
// "<application id>.desktop" in "<data home>/applications", whose Exec line runs the
// program's absolute path with the link ("%u"), and the default handler of
// "x-scheme-handler/qel" in "<config home>/mimeapps.list". Each is written only when
// missing or different, atomically through the file-system layer; an edited
// "mimeapps.list" keeps every other line and group byte for byte. Nothing is run: no
// helper program, no shell.
//
// The text functions are pure. `register_link_scheme` touches only the two files (and
// creates the "applications" folder); its failure is the caller's to log, start-up
// goes on without it. No GTK here, so tests drive it on plain directories.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qel::desktop::gtk {

inline constexpr std::string_view link_mime_type = "x-scheme-handler/qel";

struct LinkRegistrationError {
  enum class Kind : std::uint8_t {
    Executable,  // the program's own path is unknown, gone or not UTF-8
    Entry,       // the desktop entry could not be read or written
    Defaults,    // "mimeapps.list" could not be read or written
  };
  Kind kind;
  std::string detail;

  std::string display() const;
};

// One argument of an Exec line, quoted by the Desktop Entry rules and escaped as a
// string value: inside double quotes `"`, `` ` ``, `$` and `\` get a backslash, then
// every backslash of the value is doubled; `%` is doubled everywhere (field codes are
// expanded before the line is split); line breaks and tabs become `\n`, `\t`, `\r`.
std::string exec_argument(std::string_view text);

// The desktop entry named `product_name` that runs `executable` with one link and
// handles the `qel` scheme.
std::string desktop_entry(std::string_view product_name, std::string_view executable);

// `mimeapps` with "<mime type>=<desktop id>" as the default in "[Default Applications]":
// an existing line of that key in the group is replaced, else the line is added at
// the group's end, else the group is appended. Every other byte stays.
std::string with_default_handler(std::string_view mimeapps, std::string_view mime_type,
                                 std::string_view desktop_id);

struct LinkRegistration {
  std::string application_id;        // "<id>.desktop" is the entry's file name
  std::string product_name;          // the entry's Name
  std::filesystem::path executable;  // absolute
  std::filesystem::path data_home;   // "$XDG_DATA_HOME"
  std::filesystem::path config_home; // "$XDG_CONFIG_HOME"
};

// What the registration changed.
struct LinkRegistrationOutcome {
  bool entry_written = false;
  bool default_written = false;
};

std::expected<LinkRegistrationOutcome, LinkRegistrationError> register_link_scheme(
    const LinkRegistration& registration);

// The running program's absolute path, from "/proc/self/exe".
std::expected<std::filesystem::path, LinkRegistrationError> own_executable();

}  // namespace qel::desktop::gtk
