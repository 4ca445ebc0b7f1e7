// The command dispatcher and the command table.
//
// The web interface reaches the system only through named commands. The shell hands
// each call to `Dispatcher::dispatch` as an `Invoke`: the name, the argument object
// as the strict reader read it from the page's text (once: every argument, records
// included, is built from that one tree), the way to open the page's progress
// channels and the resolver that answers the call once.
//
// The table is fixed at start-up: each module contributes a list of rows
// (`shell_commands()`, and the command libraries' own lists), and the dispatcher
// indexes them by name length so that a lookup compares only the names of one
// length, byte for byte and case-sensitively, and allocates nothing.
//
// A row names its mode, its arguments in order, its lifecycle activity and its
// handler; `row` builds one whose handler receives the arguments typed, each key
// written once. A record argument is read by the record mechanism from its part of
// the tree (`arg::described`), its failure's message being the detail below. Before
// the handler runs the arguments are read in table order; the
// first that fails rejects the call with the JSON string
//   "invalid args `<key>` for command `<name>`: <detail>"
// whose detail for an absent required key is "command <name> missing required key
// <key>"; for an optional argument an absent key and null both mean none; keys no
// argument names are ignored. Then the dispatcher begins the row's activity, so an
// unreadable argument leaves no activity, lock or change behind. A handler's success resolves the
// call with its JSON result text, its `CommandError` rejects it with the error object, and a result
// it could not write
// (`UnwritableResult`) rejects it with the writer's text as a JSON string.
//
// Mode `Main`: read and run inside `dispatch`, on the caller's (main) thread; such a
// handler only touches in-memory state under a short lock or asks the window system.
// Mode `Task`: queued on the dispatcher's task pool and `dispatch` returns at once;
// several calls, also of one command, run concurrently and answer in completion
// order. The pool grows while every thread is taken (up to a bound), so long
// commands (installs, downloads, open dialogs) never keep a short one, such as a poll,
// waiting behind them. A handler that throws is answered as a failed background task
// (code "internal"). A progress channel carries nothing after its call's answer.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qel/core/base/blocking_pool.hpp"
#include "qel/desktop/answer.hpp"
#include "qel/desktop/command_error.hpp"
#include "qel/desktop/lifecycle.hpp"
#include "qel/desktop/shared_state.hpp"
#include "qel/base/json/value.hpp"
#include "qel/base/record.hpp"

namespace qel::desktop {

// One progress record (JSON text) to a page channel; callable from any thread, in order.
using ProgressSink = std::function<void(std::string json)>;

// A JSON value read by the strict reader (duplicate keys and deep nesting refused),
// together with the text and tree it lives in. Copies share the tree; building a
// record from a part of it consumes that part, so each part is read once, by one
// thread at a time.
class Arguments {
 public:
  // The empty object.
  Arguments();
  // The one JSON value of `text`, or the reader's failure with its position.
  static std::expected<Arguments, ::qel::base::JsonError> read(std::string text);

  ::qel::base::json::Value value() const { return *value_; }
  // The member `key` of an object value, sharing this tree; none for another kind.
  std::optional<Arguments> member(std::string_view key) const;

 private:
  struct Tree;
  Arguments(std::shared_ptr<Tree> tree, ::qel::base::json::Value value)
      : tree_(std::move(tree)), value_(value) {}

  std::shared_ptr<Tree> tree_;
  std::optional<::qel::base::json::Value> value_;
};

struct Invoke {
  std::string name;
  Arguments args;  // the argument object as the page sent it
  // Turns the id of a `{"__qelChannel": id}` argument into the sink of that channel.
  std::function<ProgressSink(std::uint64_t channel_id)> open_channel;
  Resolver resolve;
};

enum class Mode : std::uint8_t { Main, Task };

enum class ArgType : std::uint8_t {
  Integer,   // number, signed 64-bit: std::int64_t
  Unsigned,  // number, unsigned 64-bit: std::uint64_t
  Text,      // string: std::string
  Path,      // string taken as a path: std::filesystem::path
  Bool,      // true or false: bool
  TextList,  // array of strings: std::vector<std::string>
  Record,    // the record's JSON form, read by the argument's reader: std::any holding the record
  Channel,   // {"__qelChannel": positive integer}: ProgressSink
};

// Reads a record argument from its value; the error is the detail of the invalid-args
// text.
using RecordDecoder = std::function<std::expected<std::any, std::string>(::qel::base::json::Value)>;

struct Arg {
  std::string_view key;
  ArgType type = ArgType::Text;
  bool optional = false;  // "X or null": absent and null give none
  RecordDecoder decode;   // for ArgType::Record
  // For a record read by the record mechanism: the keys its reader reads, nested
  // records included (what the page's contract test holds the page's records against).
  const ::qel::base::record::Shape* shape = nullptr;
};

// An argument together with the type its handler receives (see `row`): the ArgType's
// value type above, a record's own type, or std::optional of either for an optional
// argument. It is an `Arg` too, so it can stand in a row's plain argument list.
template <class T>
struct Param : Arg {
  using type = T;
};

namespace arg {
inline Param<std::int64_t> integer(std::string_view key) {
  return {{key, ArgType::Integer, false, {}, nullptr}};
}
inline Param<std::uint64_t> unsigned_integer(std::string_view key) {
  return {{key, ArgType::Unsigned, false, {}, nullptr}};
}
inline Param<std::string> text(std::string_view key) {
  return {{key, ArgType::Text, false, {}, nullptr}};
}
inline Param<std::filesystem::path> path(std::string_view key) {
  return {{key, ArgType::Path, false, {}, nullptr}};
}
inline Param<bool> boolean(std::string_view key) {
  return {{key, ArgType::Bool, false, {}, nullptr}};
}
inline Param<std::vector<std::string>> text_list(std::string_view key) {
  return {{key, ArgType::TextList, false, {}, nullptr}};
}
// Sends progress records to the page until the call is answered.
inline Param<ProgressSink> channel(std::string_view key) {
  return {{key, ArgType::Channel, false, {}, nullptr}};
}
// `decode`: std::expected<T, std::string>(::qel::base::json::Value).
template <class T, class F>
Param<T> record(std::string_view key, F decode) {
  return {{key, ArgType::Record, false,
           [decode = std::move(decode)](
               ::qel::base::json::Value json) -> std::expected<std::any, std::string> {
             std::expected<T, std::string> value = decode(json);
             if (!value) return std::unexpected(std::move(value.error()));
             return std::any(std::move(*value));
           },
           nullptr}};
}
// A value of any type the record mechanism reads (a described record, a tagged
// variant, an enumeration by its spelling ...); the detail of a refusal is the
// mechanism's message. A record's keys are its `shape`.
template <class T>
Param<T> described(std::string_view key) {
  Param<T> param =
      record<T>(key, [](::qel::base::json::Value json) -> std::expected<T, std::string> {
        auto built = ::qel::base::record::Codec<T>::read(json);
        if (!built) return std::unexpected(std::move(built.error().message));
        return std::move(*built);
      });
  param.shape = ::qel::base::record::shape_of<T>();
  return param;
}
template <class T>
Param<std::optional<T>> optional(Param<T> a) {
  a.optional = true;
  return {std::move(a)};
}
}  // namespace arg

// The value of one argument as read: none (an optional argument absent or null) or
// the type's value.
using ArgValue =
    std::variant<std::monostate, std::int64_t, std::uint64_t, std::string, std::filesystem::path,
                 bool, std::vector<std::string>, ProgressSink, std::any>;

struct Command;

// What a handler gets: its row, the shared state and the arguments as read. A row
// built by `row` hands its handler each argument typed, taken from here by its place.
class Call {
 public:
  Call(const Command& command, SharedState& state, std::vector<ArgValue> values)
      : command_(command), state_(state), values_(std::move(values)) {}

  SharedState& state() const { return state_; }

  // The value of the row's argument `index`, moved out, as the type of its `Param`.
  // Each index is taken at most once.
  template <class T>
  T take(std::size_t index) {
    return taken<T>(command_arg(index), values_[index]);
  }

 private:
  template <class T>
  static constexpr bool held_directly =
      std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
      std::is_same_v<T, std::string> || std::is_same_v<T, std::filesystem::path> ||
      std::is_same_v<T, bool> || std::is_same_v<T, std::vector<std::string>> ||
      std::is_same_v<T, ProgressSink>;
  template <class T>
  struct optional_of {
    using type = void;
  };
  template <class T>
  struct optional_of<std::optional<T>> {
    using type = T;
  };

  template <class T>
  static T taken(const Arg& arg, ArgValue& value) {
    if constexpr (!std::is_void_v<typename optional_of<T>::type>) {
      using Inner = typename optional_of<T>::type;
      if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
      return T(taken<Inner>(arg, value));
    } else if constexpr (held_directly<T>) {
      if (arg.type != ArgType::Record) return std::get<T>(std::move(value));
      return std::any_cast<T>(std::get<std::any>(std::move(value)));
    } else {
      return std::any_cast<T>(std::get<std::any>(std::move(value)));
    }
  }

  const Arg& command_arg(std::size_t index) const;

  const Command& command_;
  SharedState& state_;
  std::vector<ArgValue> values_;
};

// A result the command could not write as JSON (a text that is not UTF-8, such as a
// path): not a failure of the command but of the shell's answering, so it is not a
// `CommandError`; the call is rejected like the shell's other refusals, with the
// writer's text as a JSON string.
struct UnwritableResult {
  std::string text;
};

// How a handler fails: its command's error, or a result it could not write.
using HandlerFailure = std::variant<CommandError, UnwritableResult>;

// The JSON result text of a handler ("null" for a command that returns nothing), or
// its failure.
using CommandResult = std::expected<std::string, HandlerFailure>;
using Handler = std::function<CommandResult(Call&)>;

inline CommandResult null_result() {
  return std::string("null");
}

// The dispatcher begins the row's activity after reading the arguments and before
// the handler runs, and ends it once the handler has returned, before the call is
// answered; a refusal answers the call with the lifecycle's error and the handler
// does not run.
// The keys of a row's answer: its record's shape (null for a plain value), and
// whether the answer is a list of such values.
struct AnswerKeys {
  const ::qel::base::record::Shape* shape = nullptr;
  bool list = false;
};
template <class T>
inline constexpr bool is_list = false;
template <class T>
inline constexpr bool is_list<std::vector<T>> = true;

struct Command {
  std::string_view name;
  Mode mode = Mode::Task;
  std::vector<Arg> args;      // in reading order
  std::string_view activity;  // the lifecycle label, empty for none
  bool exclusive = false;     // the activity is begun with `begin_exclusive`
  Handler handler;
  // The key of one of the row's optional arguments: the activity is begun only when
  // that argument is given (an applying call that carries its confirmation). Empty:
  // always.
  std::string_view activity_when = {};
  // The answer the row names (`answers`), its keys from its record's description: the
  // page's contract test holds the keys the page reads against them and fails for a
  // row of the program that names none.
  std::optional<AnswerKeys> answer = {};
  // A row without activity whose calls the session's recent activities keep all
  // the same (the lifecycle's `follow`), so that a page built afresh learns how it
  // ended.
  bool followed = false;
};

// The row `command`, answering with a T (a described record, a list of them, a plain
// value, or void for null): its answer keys come from T's description.
template <class T>
Command answers(Command command) {
  command.answer = AnswerKeys{::qel::base::record::shape_of<T>(), is_list<T>};
  return command;
}

// The lifecycle activity of a row built by `row`.
struct RowActivity {
  std::string_view label;  // empty for none
  bool exclusive = false;
  std::string_view when = {};  // see `Command::activity_when`
  bool followed = false;       // see `Command::followed`

  // Only when the optional argument `key` is given.
  RowActivity when_given(std::string_view key) const { return {label, exclusive, key}; }
};
inline constexpr RowActivity no_activity{};
// No activity, but followed among the session's recent activities.
inline constexpr RowActivity followed_only{{}, false, {}, true};
inline RowActivity activity(std::string_view label) {
  return {label, false};
}
inline RowActivity exclusive_activity(std::string_view label) {
  return {label, true};
}

// A row's arguments in reading order, each declared once with its key and type.
template <class... T>
struct Params {
  std::tuple<Param<T>...> params;
};
template <class... T>
Params<T...> args(Param<T>... params) {
  return {{std::move(params)...}};
}

// A row whose handler receives its arguments typed, in the order of `params`:
// `handler(Call&, T...)` returns the CommandResult. The key of each argument is
// written only in its `Param`.
template <class... T, class F>
Command row(std::string_view name, Mode mode, RowActivity activity, Params<T...> params,
            F handler) {
  std::vector<Arg> list = std::apply(
      [](const Param<T>&... each) { return std::vector<Arg>{Arg(each)...}; }, params.params);
  return Command{name,
                 mode,
                 std::move(list),
                 activity.label,
                 activity.exclusive,
                 [handler = std::move(handler)](Call& call) -> CommandResult {
                   return [&]<std::size_t... I>(std::index_sequence<I...>) {
                     return handler(call, call.take<T>(I)...);
                   }
                   (std::index_sequence_for<T...>{});
                 },
                 activity.when,
                 {},
                 activity.followed};
}

class Dispatcher {
 public:
  static constexpr std::size_t default_task_threads = 16;
  // Far above what a user can start at once; it only keeps a runaway page from
  // exhausting the system's threads.
  static constexpr std::size_t max_task_threads = 256;

  // Indexes the rows of all lists. A name given twice is a programming error and
  // ends the process at start-up. The task pool starts `task_threads` threads and
  // grows to at most `max_task_threads`.
  Dispatcher(std::shared_ptr<SharedState> state, std::initializer_list<std::vector<Command>> lists,
             std::size_t task_threads = default_task_threads);
  // Waits for the task commands still queued or running.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // False, leaving `invoke` untouched, when no command has this name (the shell then
  // answers `command_not_found`). True when the command took the invoke over: it is
  // answered exactly once through `invoke.resolve`, before `dispatch` returns for a
  // main command, later for a task command.
  bool dispatch(Invoke& invoke);

  // The row of `name`, or null.
  const Command* find(std::string_view name) const;
  SharedState& state() const { return *state_; }

 private:
  void run(const Command& command, Invoke invoke);

  std::shared_ptr<SharedState> state_;
  std::vector<Command> commands_;
  // by_length_[n]: the indexes of the names of n bytes.
  std::vector<std::vector<std::uint16_t>> by_length_;
  // Last, so that it is joined before the rows and the state go.
  std::unique_ptr<core::BlockingPool> tasks_;
};

}  // namespace qel::desktop
