/*
 * Asks the host for a path and turns its answer into JSON for the page. pick_native_path runs the
 * steps in order: the host's chooser, the checks for the kind of pick, then the JSON text. A
 * choice left empty is a success and becomes null, while failures become command errors.
 */
#include "qel/desktop/path_picker.hpp"

#include <filesystem>

#include "qel/desktop/activation.hpp"
#include "qel/desktop/shell_host.hpp"
#include "qel/base/json/writer.hpp"
#include "qel/base/utf8.hpp"

namespace qel::desktop::platform {

namespace json = qel::base::json;

ChooserSpec chooser_spec(PickKind kind) {
  switch (kind) {
    case PickKind::ProjectManifest: return {false, "Select qelProject manifest", {}, {}};
    case PickKind::PluginEnvironment: return {false, "Select a local plugin environment index", {}, {}};
    case PickKind::ProjectDirectory: return {true, "Select project or discovery directory", {}, {}};
    case PickKind::EngineDirectory: return {true, "Select QEL engine directory", {}, {}};
    case PickKind::RepositoryDirectory: return {true, "Select signed repository directory", {}, {}};
    case PickKind::TrustedRoot:
      // This kind alone carries a file filter.
      return {false, "Select independently provisioned TUF root", "JSON root metadata", "json"};
  }
  return {};
}

ChooserAnswer PickChannel::receive() {
  try {
    // Waits for the answer. A sender destroyed without giving one surfaces as a future_error and
    // becomes an ordinary failure.
    return received_.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string(closed_channel_message));
  }
}

std::expected<std::optional<std::string>, CommandError> checked_answer(PickKind kind,
                                                                       const ChooserAnswer& answer) {
  if (!answer) return std::unexpected(failure(answer.error()));
  if (!*answer) return std::optional<std::string>();
  const std::string& path = **answer;
  // The whole file name must match: "/a/qelProject" passes, "/a/qelProject.json" does not.
  if (kind == PickKind::ProjectManifest && std::filesystem::path(path).filename() != "qelProject")
    return std::unexpected(failure(std::string(manifest_name_message)));
  // The path goes into JSON text next, which must be valid UTF-8.
  if (!qel::base::valid_utf8(path)) return std::unexpected(failure(std::string(not_unicode_message)));
  return path;
}

std::string pick_result_json(const std::optional<std::string>& path) {
  json::Writer writer(json::Style::Compact);
  if (path)
    writer.string(*path);
  else
    writer.null();
  return writer.take();
}

std::expected<std::string, CommandError> pick_native_path(ShellHost& host, PickKind kind) {
  auto path = checked_answer(kind, host.pick_path(kind));
  if (!path) return std::unexpected(std::move(path.error()));
  return pick_result_json(*path);
}

}  // namespace qel::desktop::platform
