// What the command families share: a row over the application object whose body
// gives the core's result, and the conversion of that result into the answer.
//
//   task("engine_default", activity("Change default engine"), args(arg::integer("id")),
//        [](const core::Application& app, std::int64_t id) { return as_json(...); })
//
// The body receives the application object and the arguments typed, in the order of
// `args` (a body that also needs the call, for its progress or the shell's state,
// takes `const Call&` first); it returns `Outcome<E>` (the JSON result or the core's error, which is
// classified into the command error), `Outcome<core::AppError>` (`CommandError::from`),
// `Outcome<CommandError>` (the command error as it is),
// `DiagnosticsOutcome`, or a plain `Json`. Nothing here knows a single command.
//
// Work that touches the file system or the process table runs on the application's
// blocking pool; the calling task thread waits for it. A blocking task that ends by
// an exception becomes the module's task error ("internal").
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "qel/core/app/application.hpp"
#include "qel/core/app/errors.hpp"
#include "qel/desktop/command_families.hpp"
#include "qel/distribution/base/decode.hpp"
#include "qel/distribution/base/record.hpp"

namespace qel::desktop::commands {

namespace fs = std::filesystem;
using core::Application;
using Json = nlohmann::ordered_json;
// A command's result: a JSON value built here, a record's compact text as the
// record writer wrote it (answered as it is, never parsed again), or JSON text the
// core wrote. A record or text holding a string that is not UTF-8 cannot reach the
// page: answering it fails with a text naming that string, without a code.
class Reply {
 public:
  Reply(Json value) : value_(std::move(value)) {}

  template <class T>
  static Reply record(const T& value) {
    auto text = distribution::record::compact_unicode(value);
    if (!text) return not_unicode(text.error());
    return Reply(Text{std::move(*text)});
  }
  static Reply text(std::string json_text);
  // What the caller wrote with the record writer, taken from it.
  static Reply written(distribution::json::Writer& w);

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

  std::variant<Json, Text, UnwritableResult> value_;
};

template <class E>
using Outcome = std::expected<Reply, E>;

// A result that cannot be written as JSON (a path that is not valid UTF-8): the call
// is answered with the writer's text alone, without a code.
struct Unserializable {
  std::string text;
};
using DiagnosticsOutcome = std::expected<Reply, std::variant<core::AppError, Unserializable>>;

// A record's JSON form as a value to build on. A record holding a string that is
// not UTF-8 gives that string, so that answering the value refuses it.
template <class T>
Json as_result(const T& value) {
  auto text = distribution::record::compact_unicode(value);
  if (!text) return Json(std::move(text).error());
  return Json::parse(*text);
}

// A core result as the command's JSON result: null for none, else the record's
// JSON form.
template <class T, class E>
Outcome<E> as_json(std::expected<T, E> result) {
  if (!result) return std::unexpected(std::move(result).error());
  if constexpr (std::is_void_v<T>)
    return Reply(Json());
  else
    return Reply::record(*result);
}

// Runs `work` (returning a `std::expected<T, E>`) on the blocking pool and waits for
// it; an exception escaping it is `E::task(text)`.
template <class F>
auto on_blocking_pool(const core::Application& app, F&& work)
    -> std::invoke_result_t<std::decay_t<F>> {
  using Error = typename std::invoke_result_t<std::decay_t<F>>::error_type;
  auto done = app.blocking().run(std::forward<F>(work));
  if (!done) return std::unexpected(Error::task(std::move(done).error()));
  return std::move(*done);
}

// An argument read from its JSON text by one of the libraries' readers (returning
// `distribution::Result<T>`); the refusal's detail is the reader's message.
template <class T, class Reader>
Param<T> read_with(std::string_view key, Reader reader) {
  return arg::record<T>(key, [reader = std::move(reader)](const nlohmann::json& json)
                                 -> std::expected<T, std::string> {
    auto value = reader(json.dump());
    if (!value) {
      const auto& inner = value.error().json_error();
      return std::unexpected(inner ? inner->message : value.error().display());
    }
    return std::move(*value);
  });
}

// An enumeration argument read from its spelling, through the distribution
// library's one reader.
template <class E>
Param<E> enumeration(std::string_view key) {
  return read_with<E>(key, [](std::string_view text) { return distribution::decode::stored<E>(text); });
}

// The application object; the shell serves no command before the setup step made it.
const core::Application& application(const Call& call);

// The answer of a body's result.
CommandResult answer(Outcome<core::AppError> outcome);
CommandResult answer(Outcome<CommandError> outcome);
CommandResult answer(DiagnosticsOutcome outcome);
CommandResult answer(const Json& json);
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
