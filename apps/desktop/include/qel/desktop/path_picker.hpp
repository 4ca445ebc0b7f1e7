// Native path pickers without the window system: the kinds of path the interface
// asks for, what each chooser looks like, the one-shot channel that carries the
// chooser's answer back to the waiting command, and the checks on that answer.
//
// The chooser itself is shown by the GTK program on the main thread, which keeps the
// sending half of a `PickChannel` and fulfils it exactly once from the chooser's
// response; the command's task holds the receiving half and waits on it. A sending
// half dropped without an answer closes the channel, and the waiting side learns it
// as `closed_channel_message`. The picker never opens, reads or remembers the chosen
// file: the answer is only checked and handed back as text.
//
// Pure functions and a plain promise; any thread may use them.
#pragma once

#include <array>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "qel/desktop/command_error.hpp"
#include "qel/base/record.hpp"

namespace qel::desktop {
class ShellHost;
}

namespace qel::desktop::platform {

enum class PickKind : std::uint8_t {
  ProjectManifest,
  PluginEnvironment,
  ProjectDirectory,
  EngineDirectory,
  RepositoryDirectory,
  TrustedRoot,
};

}  // namespace qel::desktop::platform

// The wire names, as the page sends them.
template <>
struct qel::base::record::Spellings<qel::desktop::platform::PickKind> {
  static constexpr std::array<std::string_view, 6> values{
      "project_manifest",   "plugin_environment",   "project_directory",
      "engine_directory",   "repository_directory", "trusted_root"};
};

namespace qel::desktop::platform {

inline constexpr std::string_view manifest_name_message =
    "Select the extensionless file named qelProject";
inline constexpr std::string_view not_unicode_message = "Selected path is not Unicode";
inline constexpr std::string_view closed_channel_message =
    "the path chooser's answer channel closed without an answer";

// The look of one kind's chooser. No starting folder and no preset name are set.
struct ChooserSpec {
  bool folder = false;               // a folder chooser, else a file chooser
  std::string_view title;
  std::string_view filter_name;      // empty: no filter
  std::string_view filter_extension; // the filter's one extension, without the dot
};

ChooserSpec chooser_spec(PickKind kind);

// What the chooser answered: the chosen path's bytes as the desktop gave them, or
// none when cancelled; the error is the text of a failed conversion to a local path.
using ChooserAnswer = std::expected<std::optional<std::string>, std::string>;

// One chooser's answer channel, used once: `answer` from the showing side, `receive`
// from the waiting side (it blocks until the answer arrives or the sender is gone).
class PickChannel {
 public:
  PickChannel() : received_(sent_.get_future()) {}
  // The sending half; dropping it unfulfilled closes the channel.
  std::promise<ChooserAnswer> take_sender() { return std::move(sent_); }
  ChooserAnswer receive();

 private:
  std::promise<ChooserAnswer> sent_;
  std::future<ChooserAnswer> received_;
};

// The command's answer from the chooser's: null when cancelled, else the path exactly
// as given; failures (code "platform") for a failed conversion, a project manifest
// whose last component is not exactly "qelProject", and a path that is not UTF-8, in
// that order.
std::expected<std::optional<std::string>, CommandError> checked_answer(PickKind kind,
                                                                       const ChooserAnswer& answer);

// The result as JSON text: the path as a string, or null.
std::string pick_result_json(const std::optional<std::string>& path);

// The body of the command `pick_native_path`: the host's chooser of `kind`, its
// answer checked, as the command's JSON result.
std::expected<std::string, CommandError> pick_native_path(ShellHost& host, PickKind kind);

}  // namespace qel::desktop::platform
