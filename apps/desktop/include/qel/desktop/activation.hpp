// The activation inbox: the short queue of requests the desktop hands the program
// (command-line arguments, a second launch's arguments, `qel://` links, the tray's
// page items) for the web interface to take one at a time.
//
// `accept` reads at most 64 arguments and turns at most 32 of them into
// destinations, all parsing done before the lock is taken; it never fails and
// reports nothing: an argument that is no project manifest path, no project
// directory after "--project" and no known link is ignored. The queue holds at most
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
  };
  Kind kind = Kind::Project;
  std::string value;

  static Destination project(std::string path) { return {Kind::Project, std::move(path)}; }
  static Destination project_plugins(std::string id) {
    return {Kind::ProjectPlugins, std::move(id)};
  }
  static Destination workspace(std::string page) { return {Kind::Workspace, std::move(page)}; }

  bool operator==(const Destination&) const = default;
};

struct Activation {
  std::uint64_t id = 0;
  Destination destination;

  // {"id":N,"destination":{"kind":"project","path":...}} (or "id" / "page").
  std::string to_json() const;
  bool operator==(const Activation&) const = default;
};

// The destination of one argument (valid UTF-8), given the working directory (any
// bytes; relative arguments need it absolute) and whether "--project" came right
// before it.
std::optional<Destination> destination(std::string_view argument,
                                       std::optional<std::string_view> working_directory,
                                       bool project_flag);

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

  // Marks the queue poisoned, as a holder that failed inside would.
  void poison_for_testing() const { queue_->poison(); }

 private:
  std::shared_ptr<Guarded<detail::Queue>> queue_;
};

// Code "platform" with the poisoned-lock message.
CommandError failure();
// Code "platform" with `message` (a fixed message or a failure's display text).
CommandError failure(std::string message);

}  // namespace qel::desktop::platform
