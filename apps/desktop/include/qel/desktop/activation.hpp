// The activation inbox: the short queue of requests the desktop hands the program
// (command-line arguments, a second launch's arguments, `qel://` links, the tray's
// page items) for the web interface to take one at a time.
//
// `accept` reads at most 64 arguments and turns at most 32 of them into
// destinations, all parsing done before the lock is taken; it never fails. An
// argument that is no project manifest path, no project directory after "--project"
// and no link is ignored without a word; a `qel:` link that names nothing (the
// scheme and the page name read in either case) is answered once per call, by an
// activation of its own that carries the link as it may be shown. The queue holds at most
// 32 activations, skips a destination equal to a queued one, and numbers activations
// from 1 upwards, never reusing an identifier within a run. The interface looks at
// the oldest with `next` and removes it with `acknowledge`.
//
// `ActivationInbox` is a cheap, copyable handle; all copies share one queue behind
// one leaf mutex. Safe to use from any thread. Parsing touches no file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "qel/base/record.hpp"
#include "qel/desktop/command_error.hpp"
#include "qel/desktop/guarded.hpp"

namespace qel::desktop::platform {

inline constexpr std::size_t max_arguments = 64;
inline constexpr std::size_t max_destinations = 32;
inline constexpr std::size_t max_queued = 32;
inline constexpr std::size_t max_argument_bytes = 4096;

struct Destination {
  enum class Kind : std::uint8_t {
    Project,         // `value`: absolute path of a project manifest
    ProjectPlugins,  // `value`: project identifier, 8-4-4-4-12 lower-case hex
    Workspace,  // `value`: "Engine", "Projects", "Plugins", "Samples", "Downloads" or "Settings"
    Unrecognised,    // `value`: a refused `qel:` link as `shown_link` shows it
  };
  Kind kind = Kind::Project;
  std::string value;

  static Destination project(std::string path) { return {Kind::Project, std::move(path)}; }
  static Destination project_plugins(std::string id) {
    return {Kind::ProjectPlugins, std::move(id)};
  }
  static Destination workspace(std::string page) { return {Kind::Workspace, std::move(page)}; }
  static Destination unrecognised(std::string shown) { return {Kind::Unrecognised, std::move(shown)}; }

  bool operator==(const Destination&) const = default;
};

// Written {"id":N,"destination":{"kind":"project","path":...}} (or "id" / "page" / "link"),
// from the descriptions below.
struct Activation {
  std::uint64_t id = 0;
  Destination destination;

  bool operator==(const Activation&) const = default;
};

// The written forms of a destination: each kind names its value by a key of its own.
namespace written {
struct Project {
  std::string path;
};
struct ProjectPlugins {
  std::string id;
};
struct Workspace {
  std::string page;
};
struct Unrecognised {
  std::string link;
};
// In the order of `Destination::Kind`.
using Destination = std::variant<Project, ProjectPlugins, Workspace, Unrecognised>;
}  // namespace written

// The destination of one argument (valid UTF-8), given the working directory (any
// bytes; relative arguments need it absolute) and whether "--project" came right
// before it.
std::optional<Destination> destination(std::string_view argument,
                                       std::optional<std::string_view> working_directory,
                                       bool project_flag);

// Whether an argument (any bytes) is a link of the `qel` scheme, in either case.
bool is_link(std::string_view argument);

// At most this many characters of a refused link are shown, then "…".
inline constexpr std::size_t max_shown_characters = 80;

// A link (any bytes, any length) as the page may show it: its first characters, a
// backslash doubled, control and format characters (line breaks, bidirectional
// marks, zero widths) as \u{…} codes, bytes outside UTF-8 as \x codes.
std::string shown_link(std::string_view link);

namespace detail {
struct Queue {
  std::deque<Activation> items;
  std::uint64_t next_id = 0;
};
}  // namespace detail

class ActivationInbox {
 public:
  ActivationInbox();

  // `arguments` are the operating system's strings (any bytes), without the program
  // name.
  void accept(std::span<const std::string> arguments,
              std::optional<std::string_view> working_directory) const;
  // The oldest activation, left queued; nothing when the queue is empty.
  std::expected<std::optional<Activation>, CommandError> next() const;
  // Removes the oldest activation when it has `id`; false otherwise.
  std::expected<bool, CommandError> acknowledge(std::uint64_t id) const;

 private:
  std::shared_ptr<Guarded<detail::Queue>> queue_;
};

// Code "platform" with the poisoned-lock message.
CommandError failure();
// Code "platform" with `message` (a fixed message or a failure's display text).
CommandError failure(std::string message);

}  // namespace qel::desktop::platform

namespace qel::base::record {

// The page reads these; nothing reads them back.
template <>
struct Fields<desktop::platform::written::Project> {
  using R = desktop::platform::written::Project;
  static constexpr std::string_view name = "Project";
  static constexpr bool write_only = true;
  static constexpr auto fields = std::tuple{required("path", &R::path)};
};

template <>
struct Fields<desktop::platform::written::ProjectPlugins> {
  using R = desktop::platform::written::ProjectPlugins;
  static constexpr std::string_view name = "ProjectPlugins";
  static constexpr bool write_only = true;
  static constexpr auto fields = std::tuple{required("id", &R::id)};
};

template <>
struct Fields<desktop::platform::written::Workspace> {
  using R = desktop::platform::written::Workspace;
  static constexpr std::string_view name = "Workspace";
  static constexpr bool write_only = true;
  static constexpr auto fields = std::tuple{required("page", &R::page)};
};

template <>
struct Fields<desktop::platform::written::Unrecognised> {
  using R = desktop::platform::written::Unrecognised;
  static constexpr std::string_view name = "Unrecognised";
  static constexpr bool write_only = true;
  static constexpr auto fields = std::tuple{required("link", &R::link)};
};

// A destination keeps its kind and value apart; its written form is made for writing.
template <>
struct Variants<desktop::platform::Destination> {
  using Destination = desktop::platform::Destination;
  static constexpr std::string_view name = "Destination";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 4> spellings{"project", "project_plugins", "workspace",
                                                             "unrecognised"};
  using Alternatives = desktop::platform::written::Destination;
  static Alternatives alternatives(const Destination& d) {
    namespace written = desktop::platform::written;
    switch (d.kind) {
      case Destination::Kind::Project: return written::Project{d.value};
      case Destination::Kind::ProjectPlugins: return written::ProjectPlugins{d.value};
      case Destination::Kind::Unrecognised: return written::Unrecognised{d.value};
      case Destination::Kind::Workspace: break;
    }
    return written::Workspace{d.value};
  }
  static Destination from(Alternatives a) {
    namespace written = desktop::platform::written;
    if (auto* project = std::get_if<written::Project>(&a)) return Destination::project(std::move(project->path));
    if (auto* plugins = std::get_if<written::ProjectPlugins>(&a))
      return Destination::project_plugins(std::move(plugins->id));
    if (auto* refused = std::get_if<written::Unrecognised>(&a))
      return Destination::unrecognised(std::move(refused->link));
    return Destination::workspace(std::move(std::get<written::Workspace>(a).page));
  }
};

template <>
struct Fields<desktop::platform::Activation> {
  using R = desktop::platform::Activation;
  static constexpr std::string_view name = "Activation";
  static constexpr bool write_only = true;
  static constexpr auto fields = std::tuple{required("id", &R::id), required("destination", &R::destination)};
};

}  // namespace qel::base::record
