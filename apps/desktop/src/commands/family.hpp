// What the command families share: a row over the application object whose body
// gives the core's result, and the conversion of that result into the answer.
//
//   task("engine_default", activity("Change default engine"), args(arg::integer("id")),
//        [](const core::Application& app, std::int64_t id) { return as_json(...); })
//
// The body receives the application object and the arguments typed, in the order of
// `args` (a body that also needs the call, for its progress or the shell's state,
// takes `const Call&` first); it returns `Outcome<E>` (the JSON result or the core's
// error, the application object's among them, which is classified into the command
// error), `Outcome<CommandError>` (the command error as it is), or a plain `Reply`.
// Nothing here knows a single command.
//
// Every result is written once, by the record writer: a record's description
// (`Reply::record`), a writer the body filled (`Reply::written`) or a text the core's
// writer made (`Reply::text`); none is read back to be written again. Arguments are
// read by the dispatcher from the one tree of the call (`arg::described`).
//
// Work that touches the file system or the process table runs on the application's
// blocking pool (`pooled`); the calling task thread waits for it. A blocking task that
// ends by an exception becomes the module's task error ("internal").
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "qel/core/app/application.hpp"
#include "qel/core/app/errors.hpp"
#include "qel/desktop/command_families.hpp"
#include "qel/base/decode.hpp"
#include "qel/base/record.hpp"

namespace qel::desktop::commands {

namespace fs = std::filesystem;
using core::Application;
// A command's result: a record's compact text as the record writer wrote it, or
// JSON text the core wrote, answered as it is and never parsed again. A record or
// text holding a string that is not UTF-8 cannot reach the page: answering it fails
// with a text naming that string, without a code.
class Reply {
 public:
  // JSON null: a command that returns nothing, or none.
  static Reply null() { return Reply(Text{"null"}); }
  template <class T>
  static Reply record(const T& value) {
    auto text = base::record::compact_unicode(value);
    if (!text) return not_unicode(text.error());
    return Reply(Text{std::move(*text)});
  }
  static Reply text(std::string json_text);
  // A result the core could not write as JSON: the call is answered with the
  // writer's `text` alone, without a code.
  static Reply unwritable(std::string text) { return Reply(UnwritableResult{std::move(text)}); }
  // What the caller wrote with the record writer, taken from it.
  static Reply written(base::json::Writer& w);

  CommandResult answer() const&;
  // The same, moving the text out.
  CommandResult answer() &&;

 private:
  struct Text {
    std::string text;
  };
  explicit Reply(Text text) : value_(std::move(text)) {}
  explicit Reply(UnwritableResult refusal) : value_(std::move(refusal)) {}
  static Reply not_unicode(std::string_view value);

  std::variant<Text, UnwritableResult> value_;
};

template <class E>
using Outcome = std::expected<Reply, E>;

// A core result as the command's JSON result: null for none, else the record's
// JSON form.
template <class T, class E>
Outcome<E> as_json(std::expected<T, E> result) {
  if (!result) return std::unexpected(std::move(result).error());
  if constexpr (std::is_void_v<T>)
    return Reply::null();
  else
    return Reply::record(*result);
}

// Blocking work runs on the application's pool through `core::pooled` (a failed task
// is the work's own task error); work whose error is not a module error of its own
// (the distribution library's, the download workflows') is answered classified.
using core::pooled;

// Runs `work` (returning a `std::expected<T, E>`) on the blocking pool and waits for
// it: its value, or its error or a failed task classified.
template <class F>
auto classified_on_pool(const core::Application& app, F&& work)
    -> std::expected<typename std::invoke_result_t<std::decay_t<F>>::value_type, CommandError> {
  auto done = pooled<TaskFailure>(app.blocking(), std::forward<F>(work));
  if (!done) return std::unexpected(CommandError::classified(done.error()));
  if (!*done) return std::unexpected(CommandError::classified(done->error()));
  if constexpr (std::is_void_v<typename std::invoke_result_t<std::decay_t<F>>::value_type>)
    return {};
  else
    return std::move(**done);
}

// The application object; the shell serves no command before the setup step made it.
const core::Application& application(const Call& call);

// The answer of a body's result.
CommandResult answer(Outcome<CommandError> outcome);
CommandResult answer(const Reply& reply);
template <class E>
CommandResult answer(Outcome<E> outcome) {
  if (!outcome) return std::unexpected(CommandError::classified(outcome.error()));
  return answer(*outcome);
}

// A task row over the application object (see the top of this file).
template <class... T, class Body>
Command task(std::string_view name, RowActivity activity, Params<T...> params, Body body) {
  return row(name, Mode::Task, activity, std::move(params),
             [body = std::move(body)](Call& call, T... values) -> CommandResult {
               if constexpr (std::is_invocable_v<Body&, const Call&, const Application&, T...>)
                 return answer(body(call, application(call), std::move(values)...));
               else
                 return answer(body(application(call), std::move(values)...));
             });
}

}  // namespace qel::desktop::commands
