/*
 * Makes the benchmarks' repository when it is first asked for and then hands out its directory. A
 * function-local static limits this to once per process, and a marker file lets later processes
 * skip the generator. The generator runs as a child whose standard output goes to a file, which is
 * read back and removed once the child has ended.
 */
#include "tuf_bench_repository.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

extern char** environ;

namespace qel::bench {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::pair<int, std::string> run_child(const std::vector<std::string>& argv) {
  const fs::path out = fs::path(QEL_TUF_BENCH_DIR) / ("child-" + std::to_string(::getpid()) + ".out");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int status = -1;
  // `status` stays -1 if the spawn fails, so a caller's test for non-zero covers that too.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  auto text = slurp(out);
  fs::remove(out);
  return {status, text};
}

const fs::path& tuf_bench_repository() {
  static const fs::path dir = [] {
    fs::path d = fs::path(QEL_TUF_BENCH_DIR) / "bench";
    if (fs::exists(d / "ready")) return d;
    fs::create_directories(QEL_TUF_BENCH_DIR);
    auto [status, out] = run_child(
        {"node", fs::path(QEL_TUF_NODE_PROJECT) / "make-repositories.js", QEL_TUF_BENCH_DIR, "bench"});
    if (status != 0) {
      std::cerr << "generator failed\n";
      std::exit(1);
    }
    // Written last, so an interrupted generation leaves no marker and is repeated.
    std::ofstream(d / "ready") << "1";
    return d;
  }();
  return dir;
}

}  // namespace qel::bench
