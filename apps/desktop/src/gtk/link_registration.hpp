// Registration of this program as the user's handler of `qel://` links.
//
// Two files of the desktop's per-user configuration are kept: the desktop entry
// "<application id>.desktop" in "<data home>/applications", whose Exec line runs the
// program's absolute path with the link ("%u"), and the default handler of
// "x-scheme-handler/qel" in "<config home>/mimeapps.list". Neither is taken from
// anyone: the entry is written when it is missing or cannot run (its program is
// gone), and mended in place when it is ours in an earlier form; one that runs
// another copy of the program, or that someone edited, stays. The default is added
// only when no default is set for the scheme, in that list or in the older one in
// "<data home>/applications"; a default the user chose stays, and so does ours as
// written, whatever its spelling. Files are written atomically through the
// file-system layer, and only when they change; an edited "mimeapps.list" keeps
// every other line and group byte for byte. Nothing is run: no helper program, no
// shell.
//
// The text functions are pure. `register_link_scheme` touches only the two files (and
// creates the "applications" folder); its failure is the caller's to log, start-up
// goes on without it. No GTK here, so tests drive it on plain directories.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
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

// One argument of an Exec line. Bare when it holds only ASCII letters, digits and
// "/._-+,=:@" (readers that split the line at blanks and keep quotes in a word take
// it so); otherwise quoted by the Desktop Entry rules and escaped as a string value:
// inside double quotes `"`, `` ` ``, `$` and `\` get a backslash, then every
// backslash of the value is doubled; `%` is doubled (field codes are expanded before
// the line is split); line breaks and tabs become `\n`, `\t`, `\r`.
std::string exec_argument(std::string_view text);

// The program an entry's Exec line runs (its first word, unescaped and unquoted),
// or none when the entry's "[Desktop Entry]" has no Exec line or its quote is not
// closed.
std::optional<std::string> exec_program(std::string_view entry);

// The desktop entry named `product_name` that runs `executable` with one link and
// handles the `qel` scheme.
std::string desktop_entry(std::string_view product_name, std::string_view executable);

// `mimeapps` with "<mime type>=<desktop id>" as the default in "[Default Applications]":
// an existing line of that key in the group is replaced, else the line is added at
// the group's end, else the group is appended. Every other byte stays.
std::string with_default_handler(std::string_view mimeapps, std::string_view mime_type,
                                 std::string_view desktop_id);

// Who the default handler of `mime_type` in "[Default Applications]" is: the first
// desktop id of the key's list, in each group of that name. None: no such key, or
// only empty lists; Ours: `desktop_id` wherever the key is; Other: any other.
enum class DefaultHandler : std::uint8_t { None, Ours, Other };
DefaultHandler default_handler(std::string_view mimeapps, std::string_view mime_type, std::string_view desktop_id);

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
  // A different entry or another default handler was there and is kept.
  bool entry_kept = false;
  bool default_kept = false;
};

std::expected<LinkRegistrationOutcome, LinkRegistrationError> register_link_scheme(
    const LinkRegistration& registration);

// The running program's absolute path, from "/proc/self/exe".
std::expected<std::filesystem::path, LinkRegistrationError> own_executable();

}  // namespace qel::desktop::gtk
