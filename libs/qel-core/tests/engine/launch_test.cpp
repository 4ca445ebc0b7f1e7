// Launching fake engine tools as real child processes and watching them end.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <sstream>
#include <set>
#include <thread>

#include "manager_fixture.hpp"
#include "qel/core/base/descriptor_limit.hpp"
#include "qel/core/engine/json.hpp"
#include "qel/storage/installations.hpp"

namespace qel::core::engine::test {
namespace {

using distribution::testing::read_file;
using namespace std::chrono_literals;

// Lower-case hyphenated, version 4, RFC variant.
bool is_uuid_v4(const std::string& text) {
  // A hyphenated UUID has 32 hex digits and 4 hyphens, 36 characters in all. Checking the length
  // first also keeps the fixed indexes 14 and 19 below in range.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // This rejects both a missing hyphen at one of the four places and a stray hyphen anywhere
    // else.
    if (hyphen != (text[i] == '-')) return false;
    if (!hyphen && std::string_view("0123456789abcdef").find(text[i]) == std::string_view::npos)
      return false;
  }
  // Index 14 opens the third group and holds the version; index 19 opens the fourth, where the
  // variant bits 10xx allow just 8, 9, a or b. In "0f8fad5b-d9cb-469f-a165-70867728950e" these are
  // '4' and 'a', so it passes.
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// Fixture with one registered build holding all five fake tools. A test sets what the tools do
// with behave(), starts them with launch_internal(), and reads the outcome from the process table
// and the log once wait_for_end() returns.
class EngineLaunch : public ManagerTest {
 protected:
  // The base set-up has to run first, because it creates the manager used here.
  void SetUp() override {
    ManagerTest::SetUp();
    bin_ = make_build(tmp_ / "engine" / "bin",
                      {Tool::Editor, Tool::Player, Tool::Inspector, Tool::Mcp, Tool::Fileserve});
    ok(manager().register_build(bin_));
    // The database is new for each test, so the first listed build is the one just registered.
    id_ = ok(manager().list()).front().id;
    project_ = tmp_ / "Project";
    fs::create_directories(project_);
    // The manifest needs its FormatVersion: the refusal test below shows that a launch with a
    // project lacking it fails.
    write_file(project_ / "qelProject",
               "Project {\n unsigned_int32 %FormatVersion{1}\n"
               " string %ID{\"0f8fad5b-d9cb-469f-a165-70867728950e\"}\n"
               " string %Name{\"Demo\"}\n unsigned_int32 %EngineVersion{1, 4, 0}\n}\n");
  }

  // Two passes: the first signals each running child, the second waits for the ends to be
  // recorded. Killing comes first because a "sleep 120" child would outlast the 60 second bound in
  // wait_for_end().
  void TearDown() override {
    // Never leave a sleeper behind, whatever the test did.
    for (const ProcessInfo& p : manager().processes())
      if (p.state == ProcessState::Running && p.pid) ::kill(static_cast<pid_t>(*p.pid), SIGKILL);
    for (const ProcessInfo& p : manager().processes())
      if (p.state == ProcessState::Running) wait_for_end(p.id);
  }

  // The tool script sources this file on each start, after it has printed its arguments, so a new
  // behaviour applies to tools launched from then on. Sourcing runs it in the tool's own shell:
  // "exit 3" ends the tool itself, "$$" is the tool's pid, and "$here" is the binary directory.
  void behave(std::string_view script) { write_file(bin_ / "behaviour", script); }

  // Returns a copy taken from the table at the time of the call; it doesn't change when the
  // process ends later. An id that has been dropped from the table throws.
  ProcessInfo find(const std::string& id) {
    for (ProcessInfo& p : manager().processes())
      if (p.id == id) return p;
    throw std::runtime_error("no entry " + id);
  }

  // The entry once the watcher recorded its end (bounded: a hung child fails the test).
  ProcessInfo wait_for_end(const std::string& id) {
    // The steady clock keeps the bound correct even if the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The entry is fetched anew in each round, since a copy obtained earlier would say Running
      // for good.
      ProcessInfo p = find(id);
      if (p.state != ProcessState::Running) return p;
      std::this_thread::sleep_for(5ms);
    }
    throw std::runtime_error("process did not end: " + id);
  }

  // Recovers the arguments from the "arg=" lines the script prints. For "arg=-gui\n" at offset 0
  // the newline is at 8, so four characters from offset 4 are taken: "-gui". Resuming at the
  // newline keeps an argument that itself contains "arg=" from being counted twice.
  std::vector<std::string> arguments_in_log(const ProcessInfo& p) {
    std::vector<std::string> args;
    const std::string log = read_file(p.log);
    std::size_t at = 0;
    while ((at = log.find("arg=", at)) != std::string::npos) {
      const std::size_t end = log.find('\n', at);
      args.push_back(log.substr(at + 4, end - at - 4));
      at = end;
    }
    return args;
  }

  // Counts each entry in the logs directory, which the base set-up creates empty. Tests use it to
  // see whether a refused launch got as far as making its log.
  std::size_t log_files() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(logs()), fs::directory_iterator()));
  }

  fs::path bin_;
  // Row id of the registered build; it also names the lease file that lease_path() returns.
  std::int64_t id_ = 0;
  fs::path project_;
};

TEST_F(EngineLaunch, ArgumentsPerToolProjectAndCreateFlag) {
  // Expected paths are in canonical form because the launch resolves what it is given: the symlink
  // case below must yield the manifest in the real directory, not one under "project-link".
  const std::string manifest = fs::canonical(project_ / "qelProject").native();
  const std::string dir = fs::canonical(project_).native();
  fs::create_directory_symlink(project_, tmp_ / "project-link");
  struct Case {
    Tool tool;
    std::optional<fs::path> project;
    bool create;
    std::vector<std::string> arguments;
  };
  // Editor is handed the manifest file and Player its directory, whichever of the two the caller
  // passed. Mcp gets "-gui" after any "-createProject". An empty list means the tool must start
  // with no arguments at all.
  const std::vector<Case> cases = {
      {Tool::Editor, std::nullopt, false, {}},
      {Tool::Editor, project_, false, {"-project", manifest}},
      {Tool::Editor, project_ / "qelProject", false, {"-project", manifest}},
      {Tool::Editor, tmp_ / "project-link", false, {"-project", manifest}},
      {Tool::Editor, std::nullopt, true, {"-createProject"}},
      {Tool::Editor, project_, true, {"-project", manifest, "-createProject"}},
      {Tool::Player, project_, false, {"-project", dir}},
      {Tool::Player, project_ / "qelProject", false, {"-project", dir}},
      {Tool::Inspector, std::nullopt, false, {}},
      {Tool::Mcp, std::nullopt, false, {"-gui"}},
      {Tool::Mcp, std::nullopt, true, {"-createProject", "-gui"}},
      {Tool::Fileserve, std::nullopt, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(wire_name(c.tool)) + " " + (c.project ? c.project->native() : "-"));
    ProcessInfo started = ok(manager().launch_internal(id_, c.tool, c.project, c.create));
    // The launch result describes the process at its start, so Running is expected here even
    // though the script finishes almost at once.
    EXPECT_EQ(started.state, ProcessState::Running);
    EXPECT_EQ(started.tool, c.tool);
    ProcessInfo ended = wait_for_end(started.id);
    EXPECT_EQ(ended.state, ProcessState::Exited);
    EXPECT_EQ(arguments_in_log(ended), c.arguments);
    const std::string log = read_file(ended.log);
    // The tool must start in its own binary directory. This line and the "to-stderr" one below
    // together show that both output streams reach the same log.
    EXPECT_NE(log.find("cwd=" + fs::canonical(bin_).native() + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("to-stderr\n"), std::string::npos) << log;
  }
}

TEST_F(EngineLaunch, RefusedLaunchesStartNothingAndMakeNoLogFile) {
  fs::create_directory(tmp_ / "no-manifest");
  fs::create_directory(tmp_ / "other");
  fs::create_directory(tmp_ / "malformed");
  write_file(tmp_ / "malformed" / "qelProject", "Project { }");
  write_file(tmp_ / "other" / "notAProject", "x");
  // The build was registered with all tools in place, so these two changes are only noticed if the
  // launch itself checks the executable. A missing file and one without execute permission give
  // the same message.
  fs::remove(bin_ / "qelFileserve");
  write_mode(bin_ / "qelInspector", kToolScript, 0644);
  struct Case {
    Tool tool;
    std::optional<fs::path> project;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Tool::Player, std::nullopt, "Player requires a project directory"},
      {Tool::Mcp, project_, "Project arguments are supported only by Editor and Player"},
      {Tool::Editor, tmp_ / "no-manifest", "Expected an existing qelProject manifest or its directory"},
      {Tool::Player, tmp_ / "other" / "notAProject",
       "Expected an existing qelProject manifest or its directory"},
      {Tool::Editor, tmp_ / "missing", "No such file or directory"},
      {Tool::Editor, tmp_ / "malformed", "Missing FormatVersion"},
      {Tool::Player, tmp_ / "malformed" / "qelProject", "Missing FormatVersion"},
      {Tool::Fileserve, std::nullopt, "Requested executable is missing or not executable"},
      {Tool::Inspector, std::nullopt, "Requested executable is missing or not executable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display(manager().launch_internal(id_, c.tool, c.project, false)), c.message)
        << wire_name(c.tool);
  }
  // An id with no row must surface as a storage error, distinct from the plain messages in the
  // table above.
  auto unknown = manager().launch_internal(id_ + 100, Tool::Editor, std::nullopt, false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), EngineError::Kind::Storage);
  EXPECT_EQ(unknown.error().display(), kRowNotFound);

  // With the whole directory gone the failure is an I/O error, not the "missing or not executable"
  // refusal for a single tool.
  fs::remove_all(bin_);
  auto gone = manager().launch_internal(id_, Tool::Editor, std::nullopt, false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), EngineError::Kind::Io);

  // Checked after all the refusals together, so a log or table entry left by any one of them shows
  // up here.
  EXPECT_EQ(log_files(), 0u);
  EXPECT_TRUE(manager().processes().empty());
  // No refusal kept the lease: removal could take it now.
  ForeignLock removal(lease_path(id_), LOCK_EX);
  // An exclusive lock conflicts with a shared one, so a single lease still held by a refused
  // launch would make this fail.
  EXPECT_TRUE(removal.acquired());
}

TEST_F(EngineLaunch, HeldLocksRefuseTheLaunchAtOnce) {
  {
    // flock() locks belong to the open file description, not the process. The lock's own open()
    // therefore conflicts with the manager's, as if another process held it.
    ForeignLock transaction(transaction_lock_path(), LOCK_EX);
    ASSERT_TRUE(transaction.acquired());
    auto busy = manager().launch_internal(id_, Tool::Editor, std::nullopt, false);
    ASSERT_FALSE(busy);
    // The launch must report the busy lock as EAGAIN and not wait for it; waiting would hang the
    // test, because this same thread holds the lock.
    EXPECT_EQ(busy.error().io_error()->code(), std::errc::resource_unavailable_try_again);
  }
  {
    // The transaction lock was released at the end of the block above, so this refusal comes from
    // the lease alone.
    ForeignLock removal(lease_path(id_), LOCK_EX);
    ASSERT_TRUE(removal.acquired());
    auto busy = manager().launch_internal(id_, Tool::Editor, std::nullopt, false);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().io_error()->code(), std::errc::resource_unavailable_try_again);
  }
  EXPECT_EQ(log_files(), 0u);
}

TEST_F(EngineLaunch, OutcomesOfExitCodesAndSignals) {
  struct Case {
    std::string behaviour;
    ProcessState state;
    std::optional<std::int32_t> exit_code;
  };
  // Only exit code 0 counts as Exited. A non-zero code is Failed and keeps its number, while death
  // by a signal is Failed with no exit code, as there is none to report.
  const Case cases[] = {
      {"exit 0\n", ProcessState::Exited, 0},
      {"exit 3\n", ProcessState::Failed, 3},
      {"kill -KILL $$\n", ProcessState::Failed, std::nullopt},
      {"kill -TERM $$\n", ProcessState::Failed, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    behave(c.behaviour);
    ProcessInfo started = ok(manager().launch_internal(id_, Tool::Editor, std::nullopt, false));
    EXPECT_TRUE(is_uuid_v4(started.id)) << started.id;
    EXPECT_EQ(started.installation_id, id_);
    ASSERT_TRUE(started.pid);
    EXPECT_GT(*started.pid, 0);
    // The log's name is built from the process id string, which gives each launch its own file.
    EXPECT_EQ(started.log, (logs() / ("process-" + started.id + ".log")).native());
    // What an engine writes to its log is its user's alone, whatever the umask.
    struct stat log_status {};
    ASSERT_EQ(::stat(started.log.c_str(), &log_status), 0);
    // The mask 077 covers the group and other permissions: mode 0600 leaves 0 and passes, while
    // 0644 leaves 044 and fails.
    EXPECT_EQ(log_status.st_mode & 077, 0u);
    ProcessInfo ended = wait_for_end(started.id);
    EXPECT_EQ(ended.state, c.state);
    EXPECT_EQ(ended.exit_code, c.exit_code);
    // A tool that fails or is killed is an ordinary outcome told by state and exit code; the error
    // field stays empty. The pid also stays in the entry after the end.
    EXPECT_EQ(ended.error, std::nullopt);
    EXPECT_EQ(ended.pid, started.pid);
  }
}

TEST_F(EngineLaunch, AKilledSleeperEndsFailedWithoutExitCode) {
  // With "exec" the sleeper takes over the shell's pid. Without it, killing that pid would end
  // just the shell and leave the sleep running as an orphan.
  behave("exec sleep 120\n");
  ProcessInfo started = ok(manager().launch_internal(id_, Tool::Editor, std::nullopt, false));
  // The tool's script has become the sleeper, so that the kill meets it and nothing
  // before it; the watcher must still see it running.
  const std::string comm = "/proc/" + std::to_string(*started.pid) + "/comm";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (read_file(comm) != "sleep\n" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  // Read again because the loop above also stops at its deadline; a script that never became the
  // sleeper fails here.
  ASSERT_EQ(read_file(comm), "sleep\n");
  EXPECT_EQ(find(started.id).state, ProcessState::Running);
  ASSERT_EQ(::kill(static_cast<pid_t>(*started.pid), SIGKILL), 0);
  ProcessInfo ended = wait_for_end(started.id);
  EXPECT_EQ(ended.state, ProcessState::Failed);
  EXPECT_EQ(ended.exit_code, std::nullopt);
}

TEST_F(EngineLaunch, RemovalIsRefusedWhileAToolRunsAndAllowedAfter) {
  // Both tools poll for the same file, so the test decides when they end, and one write releases
  // the two of them.
  behave("while [ ! -f \"$here/release\" ]; do sleep 0.02; done\n");
  ProcessInfo first = ok(manager().launch_internal(id_, Tool::Editor, std::nullopt, false));
  ProcessInfo second = ok(manager().launch_internal(id_, Tool::Inspector, std::nullopt, false));
  {
    // The launch let go of the transaction lock; only the shared lease remains.
    ForeignLock transaction(transaction_lock_path(), LOCK_EX);
    // An exclusive lock on the transaction file succeeds while the tools still run, so a
    // long-running tool doesn't block other launches.
    EXPECT_TRUE(transaction.acquired());
    ForeignLock removal(lease_path(id_), LOCK_EX);
    EXPECT_FALSE(removal.acquired());
    EXPECT_EQ(removal.error(), EWOULDBLOCK);
    // The failed removal lock above holds nothing, so it can't interfere; shared locks coexist
    // with the two leases held for the running tools.
    ForeignLock another_launch(lease_path(id_), LOCK_SH);
    EXPECT_TRUE(another_launch.acquired());
  }
  write_file(bin_ / "release", "");
  // Both ends must be awaited, since either tool's shared lease is enough to refuse the removal.
  // There is no retry afterwards: the lease has to be free by the time the end is recorded.
  wait_for_end(first.id);
  wait_for_end(second.id);
  ForeignLock removal(lease_path(id_), LOCK_EX);
  EXPECT_TRUE(removal.acquired());
}

TEST_F(EngineLaunch, AtMost32RunAtOnce) {
  behave("exec sleep 120\n");
  std::vector<ProcessInfo> sleepers;
  for (int i = 0; i < 32; ++i)
    sleepers.push_back(ok(manager().launch_internal(id_, Tool::Editor, std::nullopt, false)));
  const std::size_t logs_before = log_files();
  // The 33rd launch is refused while 32 are running.
  EXPECT_EQ(display(manager().launch_internal(id_, Tool::Editor, std::nullopt, false)),
            "Process limit reached");
  // The refused launch's log file stays, empty.
  EXPECT_EQ(log_files(), logs_before + 1);
  // Although its log file exists, the refused launch must not have added a table entry.
  EXPECT_EQ(manager().processes().size(), 32u);

  ASSERT_EQ(::kill(static_cast<pid_t>(*sleepers[7].pid), SIGKILL), 0);
  // The place is free only once the end is recorded, not when the signal is sent. The next launch
  // then brings the running count from 31 back to 32, and the one after is refused. The table
  // holds 33 entries by then, so it is running processes that the limit counts.
  wait_for_end(sleepers[7].id);
  ProcessInfo again = ok(manager().launch_internal(id_, Tool::Editor, std::nullopt, false));
  EXPECT_EQ(again.state, ProcessState::Running);
  EXPECT_EQ(display(manager().launch_internal(id_, Tool::Editor, std::nullopt, false)),
            "Process limit reached");
}

TEST_F(EngineLaunch, A128EntryTableDropsItsFinishedEntriesOnTheNextLaunch) {
  behave("exit 0\n");
  // Each short run ends before the next starts: on a loaded machine a quick burst of
  // launches would otherwise meet the limit of 32 running processes.
  for (int i = 0; i < 123; ++i)
    wait_for_end(ok(manager().launch_internal(id_, Tool::Editor, std::nullopt, false)).id);
  behave("exec sleep 120\n");
  // 123 finished entries and 5 sleepers fill the table to 128. Five is far below the limit of 32
  // running, so the next launch meets the table size and nothing else.
  for (int i = 0; i < 5; ++i) ok(manager().launch_internal(id_, Tool::Editor, std::nullopt, false));
  ASSERT_EQ(manager().processes().size(), 128u);

  ok(manager().launch_internal(id_, Tool::Editor, std::nullopt, false));
  auto left = manager().processes();
  // The 129th launch drops the 123 finished entries and keeps the 5 sleepers; with the new one
  // that makes 6.
  EXPECT_EQ(left.size(), 6u);
  for (const ProcessInfo& p : left) EXPECT_EQ(p.state, ProcessState::Running);
  // Listed by ascending id.
  EXPECT_TRUE(std::is_sorted(left.begin(), left.end(),
                             [](const auto& a, const auto& b) { return a.id < b.id; }));
}

TEST_F(EngineLaunch, ParallelLaunchesGetTheirOwnIdsAndLogs) {
  // The script prints its own pid, which lets each log be matched with the table entry it belongs
  // to.
  behave("echo \"pid=$$\"\n");
  std::vector<std::future<Result<ProcessInfo>>> launches;
  for (int i = 0; i < 8; ++i) {
    // The async policy forces a thread per launch; the default could defer them until get() and
    // run them one after another. The raw result is returned, not passed through ok(), because a
    // busy refusal is acceptable here.
    launches.push_back(std::async(std::launch::async, [this] {
      return manager().launch_internal(id_, Tool::Editor, std::nullopt, false);
    }));
  }
  std::set<std::string> ids, logs;
  for (auto& launch : launches) {
    auto started = launch.get();
    // Parallel launches may meet each other's transaction lock: that is a busy refusal.
    if (!started) {
      EXPECT_EQ(started.error().io_error()->code(), std::errc::resource_unavailable_try_again);
      continue;
    }
    ids.insert(started->id);
    logs.insert(started->log);
    ProcessInfo ended = wait_for_end(started->id);
    EXPECT_NE(read_file(ended.log).find("pid=" + std::to_string(*ended.pid) + "\n"),
              std::string::npos);
  }
  // Refusals are allowed, but at least one launch must have got through, or the comparisons below
  // would prove nothing.
  EXPECT_GE(ids.size(), 1u);
  EXPECT_EQ(ids.size(), logs.size());
  // Equal sizes of the two sets mean that no log was shared between ids. The table must match as
  // well: a refused launch that left an entry would make it larger.
  EXPECT_EQ(ids.size(), manager().processes().size());
}

TEST_F(EngineLaunch, TheChildInheritsNoDescriptorAboveStandardError) {
  // Descriptors this process holds without close-on-exec, as a library might.
  const int leaked_file = ::open(transaction_lock_path().c_str(), O_RDWR | O_CREAT, 0666);
  // Neither the file nor the socket pair is opened with a close-on-exec flag, so a plain fork and
  // exec would pass all three descriptors to the tool.
  int leaked_socket[2];
  ASSERT_GE(leaked_file, 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, leaked_socket), 0);

  // "exec" makes ls the tool process itself, so /proc/self/fd lists exactly what the tool was
  // started with, plus the directory ls opens to read it.
  behave("exec ls -l /proc/self/fd\n");
  ProcessInfo ended = wait_for_end(
      ok(manager().launch_internal(id_, Tool::Editor, std::nullopt, false)).id);
  ::close(leaked_file);
  ::close(leaked_socket[0]);
  ::close(leaked_socket[1]);
  EXPECT_EQ(ended.state, ProcessState::Exited);

  const std::string log = read_file(ended.log);
  std::map<int, std::string> fds;  // descriptor -> what it points at
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // A listing line ends like "0 -> /dev/null". The last space before the arrow marks the start
    // of the descriptor number, and the target begins four characters after the arrow's leading
    // space. Lines without an arrow, such as "cwd=", are skipped above.
    const auto space = line.rfind(' ', arrow - 1);
    fds[std::stoi(line.substr(space + 1, arrow - space - 1))] = line.substr(arrow + 4);
  }
  // Checked before the lookups below, because operator[] on a map would insert an empty entry for
  // a missing descriptor and change the size tested at the end.
  ASSERT_TRUE(fds.count(0) && fds.count(1) && fds.count(2)) << log;
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_EQ(fds[1], ended.log);
  EXPECT_EQ(fds[2], ended.log);
  for (const auto& [fd, target] : fds) {
    if (fd <= 2) continue;
    // Only the directory ls itself opened to list the descriptors.
    EXPECT_NE(target.find("/fd"), std::string::npos) << "inherited descriptor " << fd << " -> " << target;
  }
  // Four at most: the three standard descriptors and the directory opened by ls.
  EXPECT_LE(fds.size(), 4u) << log;
}

// Start-up raises this process's soft limit on descriptors; a tool starts with the
// soft limit this process was given, not the raised one.
TEST_F(EngineLaunch, TheChildStartsWithTheDescriptorLimitThisProcessWasGiven) {
  rlimit given{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &given), 0);
  // The hard limit must lie above 256, or raising the soft limit would change nothing and the test
  // couldn't tell the two values apart.
  ASSERT_GT(given.rlim_max, 256u) << "no room to raise the limit";
  rlimit lowered = given;
  lowered.rlim_cur = 256;
  // The soft limit is lowered before the raise so that 256 is the value the process counts as
  // given.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  core::raise_descriptor_limit();
  // Read now, because the limit is put back to its first value before the checks.
  rlimit raised{};
  ::getrlimit(RLIMIT_NOFILE, &raised);

  // In the shell, "ulimit -n" reports the soft limit, the one that must be 256 in the child.
  behave("echo \"limit=$(ulimit -n)\"\n");
  ProcessInfo ended = wait_for_end(ok(manager().launch_internal(id_, Tool::Editor, std::nullopt, false)).id);
  ::setrlimit(RLIMIT_NOFILE, &given);
  EXPECT_EQ(raised.rlim_cur, given.rlim_max);
  EXPECT_EQ(ended.state, ProcessState::Exited);
  const std::string log = read_file(ended.log);
  EXPECT_NE(log.find("limit=256\n"), std::string::npos) << log;
}

TEST_F(EngineLaunch, ProcessInfoJson) {
  behave("exit 3\n");
  ProcessInfo ended =
      wait_for_end(ok(manager().launch_internal(id_, Tool::Mcp, std::nullopt, false)).id);
  // The comparison is exact, fixing field order and the lack of whitespace as well as the values.
  // The id, row id, pid and log path vary from run to run and are spliced in; the absent error
  // must appear as null, not be left out.
  EXPECT_EQ(base::record::compact(ended),
            R"({"id":")" + ended.id + R"(","installation_id":)" + std::to_string(id_) +
                R"(,"tool":"mcp","pid":)" + std::to_string(*ended.pid) +
                R"(,"state":"failed","exit_code":3,"log":")" + ended.log + R"(","error":null})");
}

TEST_F(EngineLaunch, ChildrenOutliveTheManager) {
  behave("while [ ! -f \"$here/release\" ]; do sleep 0.02; done; echo released\n");
  std::optional<ProcessInfo> started;
  {
    // Built from the store and directories, not copied from the fixture's manager, so it has a
    // process table of its own that is destroyed with it. The test must therefore release and reap
    // the child itself.
    EngineManager copy(*store_, logs(), data());
    started = ok(copy.launch_internal(id_, Tool::Editor, std::nullopt, false));
  }  // the copy's table and watcher go; the child must not
  // Signal 0 delivers nothing and only checks that the process exists. The child can't have
  // finished by itself, since its release file isn't written yet.
  EXPECT_EQ(::kill(static_cast<pid_t>(*started->pid), 0), 0);
  write_file(bin_ / "release", "");
  // Reap it here, as nothing else will any more.
  int status = 0;
  // The tool is a direct child of this process, so waitpid() can collect it as long as nobody else
  // has done so.
  ASSERT_EQ(::waitpid(static_cast<pid_t>(*started->pid), &status, 0), *started->pid);
  EXPECT_TRUE(WIFEXITED(status));
  // The child wrote this line after its manager was gone, so its output doesn't depend on the
  // manager either.
  EXPECT_NE(read_file(started->log).find("released\n"), std::string::npos);
}

}  // namespace
}  // namespace qel::core::engine::test

namespace qel::core::engine::test {
namespace {

TEST_F(EngineLaunch, CopiesShareOneProcessTable) {
  behave("exit 0\n");
  // A copied manager shares the original's table, unlike one constructed anew as in the test
  // above. The launch goes through the copy and the wait through the original.
  EngineManager copy = manager();
  ProcessInfo started = ok(copy.launch_internal(id_, Tool::Editor, std::nullopt, false));
  ProcessInfo ended = wait_for_end(started.id);  // read through the original
  EXPECT_EQ(ended.state, ProcessState::Exited);
  EXPECT_EQ(copy.processes(), manager().processes());
}

TEST(EngineErrorText, EachVariantShowsItsOwnOrItsWrappedText) {
  const auto missing = EngineError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(missing.display(), "No such file or directory");
  // An I/O error has no separate source: its own text already is the system's message.
  EXPECT_EQ(missing.source(), std::nullopt);
  const auto stored = EngineError(
      storage::StorageError(storage::DatabaseError::row_not_found()));
  // The display puts "database operation failed: " before the wrapped text, and source() gives
  // that text without the prefix.
  EXPECT_EQ(stored.display(), kRowNotFound);
  EXPECT_EQ(stored.source(),
            "no rows returned by a query that expected to return at least one row");
  const auto plugin = EngineError(distribution::invalid("stale plugin lockfile"));
  // Here no prefix is added for the engine: the wrapped distribution error's text, with its own
  // "invalid distribution metadata: ", is shown as it is.
  EXPECT_EQ(plugin.display(), "invalid distribution metadata: stale plugin lockfile");
  EXPECT_EQ(EngineError::invalid("Process limit reached").display(), "Process limit reached");
  EXPECT_EQ(EngineError::invalid("Process limit reached").source(), std::nullopt);
  const auto task = EngineError::task("worker panicked");
  EXPECT_EQ(task.display(), "background task failed: worker panicked");
  EXPECT_EQ(task.source(), "worker panicked");
}

}  // namespace
}  // namespace qel::core::engine::test
