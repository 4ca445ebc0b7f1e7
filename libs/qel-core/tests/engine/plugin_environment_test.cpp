// A launch with a project that needs a plugin environment: the checked index is handed
// to a real child process after "-plugin-environment", before the project arguments.
#include <chrono>
#include <thread>

#include "manager_fixture.hpp"
#include "plugin_project.hpp"
#include "qel/core/project_plugins/environment.hpp"

namespace qel::core::engine::test {
namespace {

using namespace std::chrono_literals;
using project_plugins::test::PluginProject;

class PluginEnvironmentLaunch : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    make_build(p_.bin, {Tool::Editor, Tool::Player});
    ok(manager().register_build(p_.bin));
    id_ = ok(manager().list()).front().id;
  }

  // The arguments the fake tool printed, once the watcher recorded its end.
  std::vector<std::string> arguments_of(const ProcessInfo& started) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      bool running = false;
      for (const ProcessInfo& p : manager().processes())
        if (p.id == started.id) running = p.state == ProcessState::Running;
      if (!running) break;
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("process did not end");
      std::this_thread::sleep_for(5ms);
    }
    std::vector<std::string> args;
    const std::string log = distribution::testing::read_file(started.log);
    for (std::size_t at = 0; (at = log.find("arg=", at)) != std::string::npos;) {
      const std::size_t end = log.find('\n', at);
      args.push_back(log.substr(at + 4, end - at - 4));
      at = end;
    }
    return args;
  }

  std::size_t log_files() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(logs()), fs::directory_iterator()));
  }

  PluginProject p_;
  std::int64_t id_ = 0;
};

TEST_F(PluginEnvironmentLaunch, ThePreparedIndexComesFirst) {
  auto refused = manager().launch_internal(id_, Tool::Player, p_.project, false);
  ASSERT_FALSE(refused);
  // A refusal the user acts on, in the check's own words.
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::Invalid);
  EXPECT_EQ(refused.error().display(), "prepare the exact local plugin environment before launch");
  EXPECT_EQ(log_files(), 0u);
  ForeignLock removal(lease_path(id_), LOCK_EX);  // the refusal released the lease
  EXPECT_TRUE(removal.acquired());
}

TEST_F(PluginEnvironmentLaunch, ArgumentsWithAndWithoutAnEnvironment) {
  auto prepared = project_plugins::prepare(p_.manifest(), p_.bin, data(), p_.index);
  ASSERT_TRUE(prepared) << prepared.error().display();
  const std::string index = prepared->index->native();
  const std::string manifest = (p_.project / "qelProject").native();
  EXPECT_EQ(arguments_of(ok(manager().launch_internal(id_, Tool::Player, p_.project, false))),
            (std::vector<std::string>{"-plugin-environment", index, "-project", p_.project.native()}));
  EXPECT_EQ(arguments_of(ok(manager().launch_internal(id_, Tool::Editor, p_.project, true))),
            (std::vector<std::string>{"-plugin-environment", index, "-project", manifest, "-createProject"}));

  // Requirements whose lists are all empty need no environment: no argument at all.
  write_file(p_.requirements, project_plugins::test::requirements_json("[]", "[]"));
  EXPECT_EQ(arguments_of(ok(manager().launch_internal(id_, Tool::Editor, p_.project, false))),
            (std::vector<std::string>{"-project", manifest}));

  // A saved index that no longer holds is refused before anything starts.
  write_file(p_.requirements, project_plugins::test::requirements_json());
  const std::size_t logs_before = log_files();
  write_file(p_.artifacts / "render" / "bin" / "libmain.so", "changed");
  EXPECT_EQ(display(manager().launch_internal(id_, Tool::Player, p_.project, false)),
            "target integrity check failed: bin/libmain.so");
  EXPECT_EQ(log_files(), logs_before);
}

}  // namespace
}  // namespace qel::core::engine::test
