/*
 * Finds a command by name, turns the call's JSON arguments into typed values, runs the handler and
 * passes one answer to the call's resolver. The constructor fills a table that later calls only
 * read; dispatch moves the call into run, either on the calling thread or on the task pool. run
 * holds the shared state of one call: the argument values, the channel gates made while reading
 * them, and the activity begun in the lifecycle record. Its closing order matters: the activity
 * ends, then the gates close, then the answer goes out.
 */
#include "qel/desktop/dispatcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>

namespace qel::desktop {

namespace {

// Stands between a command and its page channel, so that nothing reaches the page
// after the call's answer, also from a thread the command left behind.
// The payloads of a call within an activity are also noted on its record, for a
// page loaded while it runs (`note`).
struct ChannelGate {
  std::mutex mutex;
  bool closed = false;
  ProgressSink sink;
  std::function<void(std::string_view json)> note;

  // Takes the mutex that sends hold, so a send under way finishes before this returns and a later
  // one finds the gate closed. Clearing both functions frees what they captured even while a
  // thread left behind still holds the gate.
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    sink = nullptr;
    note = nullptr;
  }
};

namespace json = qel::base::json;

std::string_view found_kind(json::Value value) {
  switch (value.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "a boolean";
    case json::Kind::String: return "a string";
    case json::Kind::Array: return "an array";
    case json::Kind::Object: return "an object";
    case json::Kind::Double: return "a floating-point number";
    case json::Kind::I64: return "a negative integer";  // the reader holds only negatives as signed
    case json::Kind::U64: return "an integer";
  }
  return "a value of another kind";
}

// For a text argument given the number 7 this yields "expected a string, found an integer".
std::string expected_found(std::string_view expected, json::Value value) {
  std::string detail = "expected ";
  detail.append(expected);
  detail.append(", found ");
  detail.append(found_kind(value));
  return detail;
}

// The id of a progress channel argument {"__qelChannel": positive integer}, or none.
std::optional<std::uint64_t> channel_id(json::Value value) {
  if (value.kind() != json::Kind::Object) return std::nullopt;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The first member with this key decides and other members are ignored. An id of 0 or -3
    // yields none, since it must be unsigned and above zero.
    if (value.key(i) != "__qelChannel") continue;
    const json::Value id = value.member(i);
    if (id.kind() == json::Kind::U64 && id.u64() > 0) return id.u64();
    return std::nullopt;
  }
  return std::nullopt;
}

// The value of one present, non-null argument, or the detail of its failure.
std::expected<ArgValue, std::string> read_value(const Arg& arg, json::Value value, const Invoke& invoke,
                                                std::vector<std::shared_ptr<ChannelGate>>& gates) {
  switch (arg.type) {
    case ArgType::Integer:
      if (value.kind() == json::Kind::U64) {
        // 9223372036854775807 still passes and 9223372036854775808 is refused; without this test
        // the cast below would turn the larger one negative.
        if (value.u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return std::unexpected(std::string("integer out of the signed 64-bit range"));
        return ArgValue(static_cast<std::int64_t>(value.u64()));
      }
      if (value.kind() == json::Kind::I64) return ArgValue(value.i64());
      return std::unexpected(expected_found("a signed 64-bit integer", value));
    case ArgType::Unsigned:
      // A negative number arrives as I64, so -1 is refused here as "found a negative integer" and
      // is not wrapped into a large value.
      if (value.kind() == json::Kind::U64) return ArgValue(value.u64());
      return std::unexpected(expected_found("an unsigned 64-bit integer", value));
    case ArgType::Text:
      if (value.kind() == json::Kind::String) return ArgValue(std::string(value.string()));
      return std::unexpected(expected_found("a string", value));
    case ArgType::Path:
      if (value.kind() == json::Kind::String) return ArgValue(std::filesystem::path(std::string(value.string())));
      return std::unexpected(expected_found("a path string", value));
    case ArgType::Bool:
      if (value.kind() == json::Kind::Bool) return ArgValue(value.boolean());
      return std::unexpected(expected_found("a boolean", value));
    case ArgType::TextList: {
      if (value.kind() != json::Kind::Array) return std::unexpected(expected_found("an array of strings", value));
      std::vector<std::string> texts;
      texts.reserve(value.size());
      for (std::size_t i = 0; i < value.size(); ++i) {
        const json::Value item = value.element(i);
        // One wrong item refuses the whole list: ["a", 5] fails with "expected a string, found an
        // integer at index 1".
        if (item.kind() != json::Kind::String)
          return std::unexpected(expected_found("a string", item) + " at index " + std::to_string(i));
        texts.emplace_back(item.string());
      }
      return ArgValue(std::move(texts));
    }
    case ArgType::Record: {
      // A table row of this type needs a decoder; without one the call is rejected with this text
      // before any handler runs.
      if (!arg.decode) return std::unexpected(std::string("the argument has no reader"));
      auto record = arg.decode(value);
      if (!record) return std::unexpected(std::move(record.error()));
      return ArgValue(std::move(*record));
    }
    case ArgType::Channel: {
      const std::optional<std::uint64_t> id = channel_id(value);
      if (!id)
        return std::unexpected(
            std::string("expected a progress channel {\"__qelChannel\": <positive integer>}"));
      // The gate is shared by the sink given to the handler and by the list run closes, so run can
      // shut the channel while a copy of the sink is still alive.
      auto gate = std::make_shared<ChannelGate>();
      // Without an opener the sink stays empty: payloads can still be noted on the activity's
      // record, but none is sent on.
      if (invoke.open_channel) gate->sink = invoke.open_channel(*id);
      gates.push_back(gate);
      return ArgValue(ProgressSink([gate](std::string json) {
        // Held through both calls below, so payloads of one channel go out one at a time. A sink
        // must not send on its own channel, because this mutex is not recursive.
        std::lock_guard lock(gate->mutex);
        if (gate->closed) return;
        // Comes before the sink, which takes the string by move and would leave nothing to note.
        if (gate->note) gate->note(json);
        if (gate->sink) gate->sink(std::move(json));
      }));
    }
  }
  return std::unexpected(std::string("unknown argument type"));
}

// Yields one value per row argument, in the row's order, and stops at the first failure. Keys the
// row does not list are not looked at. Gates opened before a failure stay in the caller's list, so
// run still closes them.
std::expected<std::vector<ArgValue>, std::string> read_args(
    const Command& command, const Invoke& invoke,
    std::vector<std::shared_ptr<ChannelGate>>& gates) {
  std::vector<ArgValue> values;
  values.reserve(command.args.size());
  for (const Arg& arg : command.args) {
    const std::optional<Arguments> found = invoke.args.member(arg.key);
    std::string detail;
    if (!found || found->value().kind() == json::Kind::Null) {
      if (arg.optional) {
        // An absent or null optional argument keeps its place as an empty value, so values[i]
        // still belongs to args[i]; activity_applies relies on both.
        values.emplace_back();
        continue;
      }
      if (!found) {
        detail = "command ";
        detail.append(command.name).append(" missing required key ").append(arg.key);
      } else {
        detail = "a required value is null";
      }
    } else if (auto value = read_value(arg, found->value(), invoke, gates)) {
      values.push_back(std::move(*value));
      continue;
    } else {
      detail = std::move(value.error());
    }
    // A missing key "path" of a command "open" gives: invalid args `path` for command `open`:
    // command open missing required key path.
    std::string text = "invalid args `";
    text.append(arg.key)
        .append("` for command `")
        .append(command.name)
        .append("`: ")
        .append(detail);
    return std::unexpected(std::move(text));
  }
  return values;
}

// Whether the row's activity applies to this call: always, or only when the
// optional argument the row names was given.
bool activity_applies(const Command& command, const std::vector<ArgValue>& values) {
  if (command.activity.empty()) return false;
  if (command.activity_when.empty()) return true;
  // Pairs the row's arguments with the values by index, as read_args filled them. An argument
  // passed as null counts as not given.
  for (std::size_t i = 0; i < command.args.size(); ++i)
    if (command.args[i].key == command.activity_when)
      return !std::holds_alternative<std::monostate>(values[i]);
  return false;
}

// A row whose activity depends on an argument it does not list as optional could
// never begin it as written: a programming error, found at start-up.
bool activity_condition_valid(const Command& command) {
  if (command.activity_when.empty()) return true;
  // A condition with no activity to begin is also refused, and so is one naming a key the row
  // lacks.
  if (command.activity.empty()) return false;
  for (const Arg& arg : command.args)
    if (arg.key == command.activity_when) return arg.optional;
  return false;
}

// An unwritable result reaches the page as a plain JSON string, a command error as its serialized
// record.
Answer rejection(const HandlerFailure& failure) {
  if (const auto* unwritable = std::get_if<UnwritableResult>(&failure))
    return reject_with_text(unwritable->text);
  return std::get<CommandError>(failure).into();
}

}  // namespace

// The text first, so that the tree that points into it goes before it.
struct Arguments::Tree {
  explicit Tree(std::string t) : text(std::move(t)) {}
  std::string text;
  std::optional<qel::base::json::Document> document;
};

// Starts from an empty object, so member finds nothing for any key. The result is used unchecked
// because "{}" is valid JSON.
Arguments::Arguments() : Arguments(*read("{}")) {}

std::expected<Arguments, qel::base::JsonError> Arguments::read(std::string text) {
  auto tree = std::make_shared<Tree>(std::move(text));
  // Parses the copy owned by the tree, not the parameter, because the document points into its
  // text and must not outlive it.
  auto document =
      qel::base::json::Document::read(tree->text, qel::base::json::Mode::Strict);
  if (!document) return std::unexpected(std::move(document.error()));
  tree->document.emplace(std::move(*document));
  // Fetched before the tree is moved: inside the call below, the order of evaluating the arguments
  // would not be fixed.
  const qel::base::json::Value root = tree->document->root();
  return Arguments(std::move(tree), root);
}

// The result shares ownership of the tree, so it stays valid after the object it came from is
// gone. A value that is not an object has no members, and of equal keys the first one wins.
std::optional<Arguments> Arguments::member(std::string_view key) const {
  const qel::base::json::Value object = value();
  if (object.kind() != qel::base::json::Kind::Object) return std::nullopt;
  for (std::size_t i = 0; i < object.size(); ++i)
    if (object.key(i) == key) return Arguments(tree_, object.member(i));
  return std::nullopt;
}

const Arg& Call::command_arg(std::size_t index) const {
  // An index past the row's arguments throws; when a handler causes that, run catches it and
  // answers with a task failure.
  return command_.args.at(index);
}

Dispatcher::Dispatcher(std::shared_ptr<SharedState> state,
                       std::initializer_list<std::vector<Command>> lists, std::size_t task_threads)
    : state_(std::move(state)) {
  for (const std::vector<Command>& list : lists) {
    for (const Command& command : list) {
      if (find(command.name)) {
        std::fprintf(stderr, "command %.*s is in the command table twice\n",
                     static_cast<int>(command.name.size()), command.name.data());
        std::abort();
      }
      if (!activity_condition_valid(command)) {
        std::fprintf(stderr,
                     "command %.*s begins its activity on an argument that is not one of its "
                     "optional ones\n",
                     static_cast<int>(command.name.size()), command.name.data());
        std::abort();
      }
      // Slot n lists the commands whose names have n characters, so a first name of 5 characters
      // grows the list to 6 slots. The positions stored are 16-bit, which bounds the table at
      // 65536 rows.
      if (by_length_.size() <= command.name.size()) by_length_.resize(command.name.size() + 1);
      by_length_[command.name.size()].push_back(static_cast<std::uint16_t>(commands_.size()));
      commands_.push_back(command);
    }
  }
  // Created after the table is complete: find returns pointers into commands_, and tasks keep
  // them, so the table must not grow from here on.
  tasks_ = std::make_unique<core::BlockingPool>(task_threads, max_task_threads);
}

Dispatcher::~Dispatcher() {
  // Tasks hold this object and a pointer into its table, so the pool is let go first, while the
  // other members still exist.
  tasks_.reset();
}

const Command* Dispatcher::find(std::string_view name) const {
  // A name longer than every known one has no slot; any other is compared just with names of its
  // own length.
  if (name.size() >= by_length_.size()) return nullptr;
  for (std::uint16_t index : by_length_[name.size()])
    if (commands_[index].name == name) return &commands_[index];
  return nullptr;
}

// False leaves the call untouched, so the caller can still answer it. True means the call was
// moved away and its answer goes through the resolver, in main mode before this returns.
bool Dispatcher::dispatch(Invoke& invoke) {
  const Command* command = find(invoke.name);
  if (!command) return false;
  Invoke taken = std::move(invoke);
  if (command->mode == Mode::Main) {
    run(*command, std::move(taken));
  } else {
    // The future is dropped: the answer goes through the resolver.
    (void)tasks_->submit(
        [this, command, call = std::move(taken)]() mutable { run(*command, std::move(call)); });
  }
  return true;
}

void Dispatcher::run(const Command& command, Invoke invoke) {
  std::vector<std::shared_ptr<ChannelGate>> gates;
  Answer answer;
  auto values = read_args(command, invoke, gates);
  // Held until the handler's answer is ready, on success and on failure, and ended
  // with that answer as its outcome.
  std::optional<lifecycle::Activity> activity;
  if (!values) {
    answer = reject_with_text(values.error());
  } else {
    try {
      // Must be asked before the next line moves the values into the call.
      const bool within_activity = activity_applies(command, *values);
      Call call(command, *state_, std::move(*values));
      std::optional<CommandError> refused;
      const lifecycle::Lifecycle& lifecycle = state_->lifecycle();
      if (within_activity) {
        auto begun = command.exclusive ? lifecycle.begin_exclusive(command.activity, command.name)
                                       : lifecycle.begin(command.activity, command.name);
        if (begun)
          activity.emplace(std::move(*begun));
        else
          refused = std::move(begun).error();
      } else if (command.followed) {
        // A followed command is kept on the record but not counted as an activity, so it does not
        // block others.
        activity.emplace(lifecycle.follow(command.name));
      }
      // Id 0 means no entry was kept, so there is nothing to note on. The notes are set before the
      // handler runs, so its first payload is recorded too.
      if (activity && activity->id() != 0) {
        for (const auto& gate : gates) {
          std::lock_guard lock(gate->mutex);
          // The captured copy shares the same record. A send thus takes the gate's mutex first and
          // the record's lock second; code holding the record's lock must not take a gate.
          gate->note = [lifecycle, id = activity->id()](std::string_view json) { lifecycle.note_progress(id, json); };
        }
      }
      if (refused) {
        answer = refused->into();
      } else {
        CommandResult result = command.handler(call);
        answer = result ? Answer{true, std::move(*result)} : rejection(result.error());
      }
    } catch (const std::exception& e) {
      // An exception becomes an ordinary answer, so the steps below still end the activity, close
      // the gates and resolve the call.
      answer =
          CommandError::classified(TaskFailure{std::string("background task failed: ") + e.what()})
              .into();
    } catch (...) {
      answer =
          CommandError::classified(TaskFailure{"background task failed: unknown failure"}).into();
    }
  }
  if (activity) {
    // The outcome must be set before the reset, which writes it to the record. Both precede the
    // resolver, so a page that asks for the status after its answer finds the entry already ended.
    activity->settle(answer);
    activity.reset();
  }
  // Closed before the answer is sent, or a thread still running could send progress after it.
  for (const auto& gate : gates) gate->close();
  if (invoke.resolve) invoke.resolve(std::move(answer));
}

}  // namespace qel::desktop
