/*
 * Turns command-line arguments into destinations (a page, a project's plugins, a project file, or
 * a refused link to show) and keeps them in a bounded queue until they are acknowledged. accept
 * parses with destination before it takes the queue's lock, then adds what is new under a rising
 * id. A consumer reads the front with next and removes it with acknowledge, so an activation stays
 * queued until its own id comes back. All three work on one queue behind a shared pointer and a
 * lock that can fail: accept then drops its findings, the others return an error.
 */
#include "qel/desktop/activation.hpp"

#include <array>
#include <utility>
#include <vector>

#include "qel/base/escape.hpp"
#include "qel/base/utf8.hpp"

namespace qel::desktop::platform {

namespace utf8 = qel::base;

CommandError failure() {
  return CommandError::module(platform_code, std::string(poisoned_lock_message));
}
CommandError failure(std::string message) {
  return CommandError::module(platform_code, std::move(message));
}

namespace {

constexpr std::string_view manifest_name = "qelProject";
constexpr std::string_view plugins_prefix = "qel://projects/";
constexpr std::string_view plugins_suffix = "/plugins";
// 15 bytes of prefix, 36 of id and 8 of suffix.
constexpr std::size_t plugins_link_bytes = 59;

struct PageLink {
  std::string_view link;
  std::string_view page;
};
// Matched whole, so each page needs its form with the trailing slash too, and a link with anything
// further is refused.
constexpr std::array<PageLink, 12> page_links{{
    {"qel://engine", "Engine"},
    {"qel://engine/", "Engine"},
    {"qel://projects", "Projects"},
    {"qel://projects/", "Projects"},
    {"qel://plugins", "Plugins"},
    {"qel://plugins/", "Plugins"},
    {"qel://samples", "Samples"},
    {"qel://samples/", "Samples"},
    {"qel://downloads", "Downloads"},
    {"qel://downloads/", "Downloads"},
    {"qel://maintenance", "Settings"},
    {"qel://maintenance/", "Settings"},
}};

// Valid UTF-8 without C0 or C1 control characters (U+0000..U+001F, U+007F..U+009F).
bool clean_text(std::string_view text) {
  // A nonzero length means the whole sequence lies within the text, which makes reading the byte
  // after C2 valid.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t len = utf8::utf8_sequence(text, at);
    if (len == 0) return false;
    const auto first = static_cast<unsigned char>(text[at]);
    if (first < 0x20 || first == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F.
    if (first == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F) return false;
    at += len;
  }
  return true;
}

// Refusing empty text also lets destination call front() on its argument.
bool fits(std::string_view text) {
  return !text.empty() && text.size() <= max_argument_bytes && clean_text(text);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The link with its scheme and its host (the page name) in lower case, as both are
// read in either case; the path after them is kept as written.
std::string normalised_link(std::string_view argument) {
  std::string link(argument);
  std::size_t host_end = 4;  // "qel:"
  if (link.compare(4, 2, "//") == 0) host_end = std::min(link.find('/', 6), link.size());
  for (std::size_t i = 0; i < host_end; ++i) link[i] = lower(link[i]);
  return link;
}

std::optional<Destination> link_destination(std::string_view link) {
  if (link.starts_with(plugins_prefix) &&
      link.size() >= plugins_prefix.size() + plugins_suffix.size() + 1 &&
      link.ends_with(plugins_suffix)) {
    if (link.size() != plugins_link_bytes) return std::nullopt;
    std::string id(link.substr(plugins_prefix.size(), 36));
    // Hyphens must stand at 8, 13, 18 and 23, with hex digits elsewhere. Lower-casing gives one
    // spelling per id, so the queue's duplicate test sees the same link in either case as equal.
    for (std::size_t i = 0; i < id.size(); ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place ? id[i] != '-' : !is_hex(id[i])) return std::nullopt;
      if (id[i] >= 'A' && id[i] <= 'F') id[i] = static_cast<char>(id[i] - 'A' + 'a');
    }
    return Destination::project_plugins(std::move(id));
  }
  for (const PageLink& page : page_links)
    if (link == page.link) return Destination::workspace(std::string(page.page));
  return std::nullopt;
}

// The last component as a path is read component by component: empty and "."
// components do not count. Nothing for a path without components.
std::optional<std::string_view> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t at = 0;
  // A trailing slash leaves an empty last part, which is skipped: "/a/./b/" gives "b". ".." counts
  // as a component and is not resolved.
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") last = part;
    at = end + 1;
  }
  return last;
}

}  // namespace

std::optional<Destination> destination(std::string_view argument,
                                       std::optional<std::string_view> working_directory,
                                       bool project_flag) {
  if (!fits(argument)) return std::nullopt;
  if (is_link(argument)) {
    if (project_flag) return std::nullopt;
    return link_destination(normalised_link(argument));
  }
  if (argument.find("://") != std::string_view::npos || argument.front() == '-')
    return std::nullopt;

  std::string path;
  if (argument.front() == '/') {
    path = argument;
  } else {
    if (!working_directory || working_directory->empty() || working_directory->front() != '/')
      return std::nullopt;
    path = *working_directory;
    if (path.back() != '/') path.push_back('/');
    path.append(argument);
  }
  // Without the flag only a path already ending in the manifest name is taken. With it, "demo" in
  // "/w" becomes "/w/demo/qelProject".
  if (last_component(path) != manifest_name) {
    if (!project_flag) return std::nullopt;
    if (path.back() != '/') path.push_back('/');
    path.append(manifest_name);
  }
  // Checked again because the working directory was not checked before, and joining may have
  // passed the length limit.
  if (!fits(path)) return std::nullopt;
  return Destination::project(std::move(path));
}

// Compares bytes only, so accept can also ask it about an argument that is not valid UTF-8.
bool is_link(std::string_view argument) {
  constexpr std::string_view scheme = "qel:";
  if (argument.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (lower(argument[i]) != scheme[i]) return false;
  return true;
}

std::string shown_link(std::string_view link) {
  // Cut at a character, never inside one: the cut-off part is not looked at, so a
  // link of any length costs the same.
  std::size_t end = 0;
  // An invalid byte has length 0 and counts as one character, so the loop always advances.
  for (std::size_t shown = 0; end < link.size() && shown < max_shown_characters; ++shown)
    end += std::max<std::size_t>(utf8::utf8_sequence(link, end), 1);
  std::string out = qel::base::escaped(link.substr(0, end), {.backslash = true,
                                                             .delete_code = true,
                                                             .c1_codes = true,
                                                             .format_codes = true,
                                                             .invalid_codes = true});
  if (end < link.size()) out += "\u2026";
  return out;
}

ActivationInbox::ActivationInbox() : queue_(std::make_shared<Guarded<detail::Queue>>()) {}

void ActivationInbox::accept(std::span<const std::string> arguments,
                             std::optional<std::string_view> working_directory) const {
  std::vector<Destination> found;
  std::size_t destinations = 0;
  // One refused link is answered per call, where it came: a launch of many hostile
  // links is told once and crowds out nothing.
  bool refused = false;
  const auto refuse = [&](std::string_view argument, bool project_flag) {
    // A link after "--project" is a misused flag, ignored like any other.
    if (refused || project_flag || !is_link(argument)) return;
    found.push_back(Destination::unrecognised(shown_link(argument)));
    refused = true;
  };
  bool project_flag = false;
  const std::size_t read = std::min(arguments.size(), max_arguments);
  for (std::size_t i = 0; i < read; ++i) {
    const std::string& argument = arguments[i];
    if (!utf8::valid_utf8(argument)) {
      refuse(argument, project_flag);
      project_flag = false;
      continue;
    }
    // A second "--project" in a row is read as the first one's value, refused for its leading
    // hyphen, and clears the flag.
    if (!project_flag && argument == "--project") {
      project_flag = true;
      continue;
    }
    if (auto d = destination(argument, working_directory, project_flag)) {
      found.push_back(std::move(*d));
      // A refused link is not counted, so it takes no place from a real destination.
      if (++destinations == max_destinations) break;
    } else {
      refuse(argument, project_flag);
    }
    project_flag = false;
  }
  if (found.empty()) return;

  auto queue = queue_->lock();
  if (!queue) return;
  auto& items = (*queue)->items;
  for (Destination& d : found) {
    // When full, the newest findings are dropped and those waiting stay.
    if (items.size() >= max_queued) break;
    bool queued = false;
    // Compares only with what is still queued, this call's earlier additions included; an
    // acknowledged destination can be queued again.
    for (const Activation& a : items) queued = queued || a.destination == d;
    if (queued) continue;
    // Stops before the id could wrap, so no id is given twice.
    if ((*queue)->next_id == std::numeric_limits<std::uint64_t>::max()) break;
    items.push_back(Activation{++(*queue)->next_id, std::move(d)});
  }
}

// Repeated calls return the same activation until it is acknowledged. An empty queue is a success
// holding nothing, not an error.
std::expected<std::optional<Activation>, CommandError> ActivationInbox::next() const {
  auto queue = queue_->lock();
  if (!queue) return std::unexpected(failure());
  if ((*queue)->items.empty()) return std::optional<Activation>();
  return std::optional<Activation>((*queue)->items.front());
}

// Only the front's id removes anything; a repeated or stale id returns false and leaves the queue
// as it was.
std::expected<bool, CommandError> ActivationInbox::acknowledge(std::uint64_t id) const {
  auto queue = queue_->lock();
  if (!queue) return std::unexpected(failure());
  auto& items = (*queue)->items;
  if (items.empty() || items.front().id != id) return false;
  items.pop_front();
  return true;
}

}  // namespace qel::desktop::platform
