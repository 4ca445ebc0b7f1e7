// Answer: how one command call ends, as the shell hands it back to the page.
//
// `ok` true: `json` is the command's result as JSON text ("null" for none).
// `ok` false: `json` is the rejection value as JSON text: a command error object
// {"code","message"} or a JSON string (the shell's own refusals: unknown command,
// unreadable argument).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qel::desktop {

struct Answer {
  bool ok = false;
  std::string json;

  bool operator==(const Answer&) const = default;
};

// Given exactly once per call; callable from any thread (the shell hops to its main
// thread itself).
using Resolver = std::function<void(Answer)>;

// A rejection whose value is the JSON string `text`.
Answer reject_with_text(std::string_view text);

// The shell's answer to a name that no command has: "Command <name> not found".
Answer command_not_found(std::string_view name);

}  // namespace qel::desktop
