// The command table rows of the settings, engine and project commands: argument
// lists, activities, and the adaptation of the bodies' results into answers.
#include <type_traits>

#include "bodies.hpp"
#include "qel/core/app/errors.hpp"
#include "qel/desktop/engine_project_commands.hpp"
#include "qel/distribution/base/decode.hpp"
#include "qel/distribution/base/utf8.hpp"
#include "qel/storage/json.hpp"


namespace qel::desktop {

namespace {

namespace fs = std::filesystem;
namespace body = commands;
using core::engine::Tool;
using commands::Json;

// An enumeration from its spelling, through the distribution library's one reader;
// the detail is the reader's message.
template <class E>
std::expected<E, std::string> read_enumeration(const nlohmann::json& json) {
  // The reader takes JSON text, not a parsed value, so the argument is written out again first; a
  // string goes in with its quotes.
  auto value = distribution::decode::stored<E>(json.dump());
  if (!value) {
    // The inner JSON error's message is preferred, as it stands alone; only without one does the
    // full display text become the detail.
    const auto& inner = value.error().json_error();
    return std::unexpected(inner ? inner->message : value.error().display());
  }
  return *value;
}

// Declares an argument that the row's handler must fetch with `call.record<E>` under the same key
// and the same E.
template <class E>
Arg enumeration(std::string_view key) {
  return arg::record<E>(key, read_enumeration<E>);
}

// The application object; the shell serves no command before the setup step made it.
const core::Application& application(const Call& call) {
  // The caller gets a reference while this pointer ends with the function, so the call's state has
  // to keep the application alive until the handler is done.
  const std::shared_ptr<core::Application> app = call.state().application();
  if (!app) throw std::logic_error("command served before the application was opened");
  return *app;
}

// The result as compact JSON text; a value the writer refuses (text that is not
// UTF-8) is the writer's message.
std::expected<std::string, std::string> written(const Json& json) {
  try {
    // Without an indent argument `dump` writes one compact line, and its default error handler
    // throws on bytes that are not UTF-8.
    return json.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// For an `AppError` overload resolution prefers this function to the template below, so it goes
// through `from`, while other error types are classified.
CommandError failure(const core::AppError& error) { return CommandError::from(error); }
template <class E>
CommandError failure(const E& error) {
  return CommandError::classified(error);
}

// A result that cannot be written as JSON is the shell's failure, not the command's:
// the page gets the writer's text alone, without a code.
UnwritableResult unserializable(std::string text) {
  return UnwritableResult{std::move(text)};
}

// Turns a body's outcome into the command's result in two steps that can each fail: the body's own
// error becomes a `CommandError`, and a value that cannot be written becomes an
// `UnwritableResult`.
template <class E>
CommandResult answer(std::expected<Json, E> outcome) {
  if (!outcome) return std::unexpected(failure(outcome.error()));
  auto text = written(*outcome);
  if (!text) return std::unexpected(unserializable(std::move(text).error()));
  return std::move(*text);
}

// Diagnostics can fail in two ways, so its error is a variant and needs its own overload.
// `std::get` below relies on `Unserializable` being the only alternative besides `AppError`.
CommandResult answer(body::DiagnosticsOutcome outcome) {
  if (!outcome) {
    if (const auto* app_error = std::get_if<core::AppError>(&outcome.error()))
      return std::unexpected(failure(*app_error));
    return std::unexpected(unserializable(std::get<body::Unserializable>(outcome.error()).text));
  }
  // The success is rewrapped only to select the template above; its `AppError` side is never
  // filled.
  return answer(std::expected<Json, core::AppError>(std::move(*outcome)));
}

// A row whose work runs inside its lifecycle activity: the activity begins before
// anything else and ends once the answer is ready, on success and on failure.
template <class Work>
Handler within_activity(Work work) {
  return [work = std::move(work)](Call& call) -> CommandResult {
    // The activity must stay a named local: it lives until the handler returns, after the result
    // of `work` has been built. If it cannot begin, its error is the answer and `work` does not
    // run.
    auto activity = call.begin_activity();
    if (!activity) return std::unexpected(std::move(activity).error());
    return work(call);
  };
}

// A null pointer from `find` becomes an empty optional, so a 0 that was sent stays a present 0.
std::optional<std::int64_t> optional_integer(const Call& call, std::string_view key) {
  const std::int64_t* value = call.find<std::int64_t>(key);
  return value ? std::optional<std::int64_t>(*value) : std::nullopt;
}

// The path is copied out, so the result does not point into the call.
std::optional<fs::path> optional_path(const Call& call, std::string_view key) {
  const fs::path* value = call.find<fs::path>(key);
  return value ? std::optional<fs::path>(*value) : std::nullopt;
}

}  // namespace

namespace commands {

// Turns a record's JSON text into a value. Text with bad bytes cannot be parsed, so the offending
// string itself is returned, and `written` later fails on it with the writer's own message.
Json record_result(std::string text) {
  // The text must be well-formed JSON: `parse` throws otherwise, and nothing here catches it.
  if (distribution::valid_utf8(text)) return Json::parse(text);
  // The first string of the text that is not UTF-8, decoded from the writer's escapes
  // (quote, backslash, \b \f \n \r \t and \u00xx): the value that fails to be written.
  std::size_t begin = 0;
  bool inside = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (!inside) {
      inside = c == '"';
      // Outside a string `begin` follows the scan, so at an opening quote it already marks the
      // first character of the content.
      begin = at + 1;
      continue;
    }
    if (c == '\\') {
      ++at;
      continue;
    }
    if (c == '"') {
      inside = false;
      continue;
    }
    // The loop adds one itself: a three-byte sequence advances by two here and by one there.
    // Length 0 means the bytes at this position are not UTF-8.
    if (const std::size_t length = distribution::utf8_sequence(text, at); length != 0) {
      at += length - 1;
      continue;
    }
    // Decoding restarts at the string's beginning, because the writer's message gives a byte index
    // within the value. For a, an escaped backslash and a bad byte, that index is 2, not the 3 of
    // the escaped text.
    std::string value;
    for (std::size_t i = begin; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] != '\\') {
        value += text[i];
        continue;
      }
      switch (const char e = text[++i]) {
        case 'b': value += '\b'; break;
        case 'f': value += '\f'; break;
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case 't': value += '\t'; break;
        case 'u':
          value += static_cast<char>(std::stoi(text.substr(i + 1, 4), nullptr, 16));
          i += 4;
          break;
        // An escaped quote or backslash stands for itself.
        default: value += e;
      }
    }
    return Json(std::move(value));
  }
  // Reached when the bad bytes lie outside any string; the whole text then becomes the value that
  // cannot be written.
  return Json(std::move(text));
}

}  // namespace commands

// A row with an activity text wraps its handler in `within_activity`, and a row with an empty one
// calls its body directly; keep the two together. The keys and types a handler fetches must match
// the row's argument list.
std::vector<Command> engine_project_commands() {
  return {
      {"get_settings", Mode::Task, {}, {}, false,
       [](Call& call) { return answer(body::get_settings(application(call))); }},
      {"startup_snapshot", Mode::Task, {}, {}, false,
       [](Call& call) { return answer(body::startup_snapshot(application(call))); }},
      {"set_theme", Mode::Task, {enumeration<storage::Theme>("theme")}, {}, false,
       [](Call& call) {
         return answer(body::set_theme(application(call), call.record<storage::Theme>("theme")));
       }},
      {"diagnostics", Mode::Task, {}, {}, false,
       [](Call& call) { return answer(body::diagnostics(application(call))); }},
      {"engine_discover", Mode::Task, {arg::path("path")}, {}, false,
       [](Call& call) {
         return answer(body::engine_discover(application(call), call.get<fs::path>("path")));
       }},
      {"engine_verify", Mode::Task, {arg::integer("id")}, "Verify engine files", false,
       within_activity([](Call& call) {
         return answer(body::engine_verify(application(call), call.get<std::int64_t>("id")));
       })},
      {"engine_register", Mode::Task, {arg::path("path")}, "Register engine", false,
       within_activity([](Call& call) {
         return answer(body::engine_register(application(call), call.get<fs::path>("path")));
       })},
      {"engine_list", Mode::Task, {}, {}, false,
       [](Call& call) { return answer(body::engine_list(application(call))); }},
      {"engine_default", Mode::Task, {arg::integer("id")}, "Change default engine", false,
       within_activity([](Call& call) {
         return answer(body::engine_default(application(call), call.get<std::int64_t>("id")));
       })},
      {"engine_unregister", Mode::Task, {arg::integer("id")}, "Unregister engine", false,
       within_activity([](Call& call) {
         return answer(body::engine_unregister(application(call), call.get<std::int64_t>("id")));
       })},
      {"engine_launch", Mode::Task,
       {arg::integer("id"), enumeration<Tool>("tool"), arg::optional(arg::path("project"))},
       "Start engine process", false,
       within_activity([](Call& call) {
         // A launch without a project passes an empty optional.
         return answer(body::engine_launch(application(call), call.get<std::int64_t>("id"),
                                           call.record<Tool>("tool"), optional_path(call, "project")));
       })},
      {"engine_processes", Mode::Task, {}, {}, false,
       [](Call& call) {
         // This body returns a plain value with no failure, so it is wrapped in an `expected` for
         // `answer` to accept; the error type is just a placeholder.
         return answer(std::expected<Json, core::AppError>(body::engine_processes(application(call))));
       }},
      {"project_list", Mode::Task, {}, {}, false,
       [](Call& call) { return answer(body::project_list(application(call))); }},
      {"project_discover", Mode::Task, {arg::path("path")}, {}, false,
       [](Call& call) {
         return answer(body::project_discover(application(call), call.get<fs::path>("path")));
       }},
      {"project_import", Mode::Task, {arg::path("path")}, "Import project", false,
       within_activity([](Call& call) {
         return answer(body::project_import(application(call), call.get<fs::path>("path")));
       })},
      {"project_relocate", Mode::Task, {arg::text("id"), arg::path("path")}, "Relocate project", false,
       within_activity([](Call& call) {
         return answer(body::project_relocate(application(call), call.get<std::string>("id"),
                                              call.get<fs::path>("path")));
       })},
      {"project_pin", Mode::Task, {arg::text("id"), arg::optional(arg::integer("installation"))},
       "Change project association", false,
       within_activity([](Call& call) {
         return answer(body::project_pin(application(call), call.get<std::string>("id"),
                                         optional_integer(call, "installation")));
       })},
      {"project_favorite", Mode::Task, {arg::text("id"), arg::boolean("favorite")}, "Update project favorite",
       false,
       within_activity([](Call& call) {
         return answer(body::project_favorite(application(call), call.get<std::string>("id"),
                                              call.get<bool>("favorite")));
       })},
      {"project_forget", Mode::Task, {arg::text("id")}, "Forget project", false,
       within_activity([](Call& call) {
         return answer(body::project_forget(application(call), call.get<std::string>("id")));
       })},
      {"project_create", Mode::Task, {arg::integer("installation")}, "Start project creation", false,
       within_activity([](Call& call) {
         return answer(body::project_create(application(call), call.get<std::int64_t>("installation")));
       })},
      {"project_open", Mode::Task,
       {arg::text("id"), arg::optional(arg::integer("installation")), enumeration<Tool>("tool"),
        arg::boolean("allowUnknown")},
       "Start project", false,
       within_activity([](Call& call) {
         // The handler fetches by key, so only the order of the body's parameters matters here,
         // not that of the argument list.
         return answer(body::project_open(application(call), call.get<std::string>("id"),
                                          optional_integer(call, "installation"), call.record<Tool>("tool"),
                                          call.get<bool>("allowUnknown")));
       })},
  };
}

}  // namespace qel::desktop
