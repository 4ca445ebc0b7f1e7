// Power cuts: each workflow runs through the real dispatcher, in a process of its own
// that ends without flushing anything, on a home inside an ext4 file system on a loop
// device. Right after the answer the device's backing file is copied as the device
// holds it (the loop device writes it directly, the copy reads it directly), so that
// what the kernel still held in memory, unflushed, is not in the copy: the disk as a
// power cut would leave it. The copy is mounted at the same path, its journal replayed,
// and everything the answer reported must be there whole and read back by the
// launcher. Run as root, in a private mount namespace; once with the default mount and
// once without ext4's flush of files replaced by a rename (`noauto_da_alloc`).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.hpp"
#include "tuf_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qel::distribution::testing::copy_tree;
using qel::distribution::testing::in_child;
using qel::distribution::testing::read_file;
using qel::distribution::testing::run;
using qel::distribution::testing::scenario;
using qel::distribution::testing::TempDir;

// Runs a system tool; the failure's text, or nothing.
std::string tool(const std::vector<std::string>& argv, std::string* out = nullptr) {
  const auto ran = run(argv);
  if (out) *out = ran.out;
  if (ran.status == 0) return {};
  std::string line;
  for (const std::string& a : argv) line += a + " ";
  return line + "failed (" + std::to_string(ran.status) + "): " + ran.err;
}

// The last line a program wrote: its answer, after what it logged.
std::string last_line(std::string out) {
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const std::size_t newline = out.rfind('\n');
  return newline == std::string::npos ? out : out.substr(newline + 1);
}

// Copies `from` to `to` reading it directly from the disk (O_DIRECT), past any cache.
std::string copy_direct(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (in < 0) return std::string("cannot open the image directly: ") + std::strerror(errno);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  constexpr std::size_t kChunk = 1 << 20;
  std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::aligned_alloc(4096, kChunk)), &std::free);
  std::string failure;
  for (;;) {
    const ssize_t n = ::read(in, buffer.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = std::string("cannot read the image: ") + std::strerror(errno);
    if (n <= 0) break;
    if (::write(out, buffer.get(), static_cast<std::size_t>(n)) != n) {
      failure = "cannot write the copy";
      break;
    }
  }
  ::close(in);
  ::close(out);
  return failure;
}

// Each file, folder and link below `root`: its path below it and what it holds.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(root)) return tree;
  tree[""] = "folder";
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string below = fs::relative(entry.path(), root).string();
    if (entry.is_symlink())
      tree[below] = "link " + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      tree[below] = "folder";
    else
      tree[below] = "file " + read_file(entry.path());
  }
  return tree;
}

std::string differences(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got) {
  std::string out;
  for (const auto& [path, what] : want) {
    const auto found = got.find(path);
    if (found == got.end())
      out += "  missing: " + path + "\n";
    else if (found->second != what)
      out += "  differs: " + path + ": \"" + found->second.substr(0, 60) + "\", not \"" + what.substr(0, 60) + "\"\n";
  }
  return out;
}

// One workflow: its commands, what of the home its answer stands for, and the
// commands that read it back, each answering ok.
struct Step {
  std::string what;
  std::vector<std::pair<std::string, json>> commands;  // the last one's answer is checked
  std::vector<std::string> kept;                       // below the home
  std::vector<std::pair<std::string, json>> read_back;
};

class Disk {
 public:
  explicit Disk(std::string options) : options_(std::move(options)) {}
  ~Disk() {
    if (mounted_) (void)tool({"umount", at_.string()});
    for (const std::string& loop : loops_) (void)tool({"losetup", "-d", loop});
  }

  std::string make() {
    image_ = scratch_ / "disk.img";
    at_ = scratch_ / "mnt";
    fs::create_directories(at_);
    if (auto failed = tool({"truncate", "-s", "160M", image_.string()}); !failed.empty()) return failed;
    if (auto failed = tool({"mkfs.ext4", "-q", "-F", image_.string()}); !failed.empty()) return failed;
    if (auto failed = attach(image_, original_); !failed.empty()) return failed;
    return mount(original_);
  }

  fs::path home() const { return at_ / "home"; }
  fs::path scratch() const { return scratch_.path(); }

  // Copies the disk as it is now, then mounts the copy where the disk was, while
  // `check` runs; the disk is mounted again afterwards.
  std::string after_a_cut(const std::function<std::string(const std::map<std::string, std::string>&)>& check,
                          const std::vector<std::string>& kept) {
    const fs::path copy = scratch_ / "copy.img";
    if (auto failed = copy_direct(image_, copy); !failed.empty()) return failed;
    // What the disk holds once flushed, as the workflow left it.
    if (auto failed = unmount(); !failed.empty()) return failed;
    if (auto failed = mount(original_); !failed.empty()) return failed;
    std::map<std::string, std::string> expected;
    for (const std::string& below : kept)
      for (auto& [path, what] : tree_of(home() / below)) expected[below + "/" + path] = what;
    if (auto failed = unmount(); !failed.empty()) return failed;
    std::string loop;
    if (auto failed = attach(copy, loop); !failed.empty()) return failed;
    std::string result = mount(loop);
    if (result.empty()) {
      result = check(expected);
      if (auto failed = unmount(); !failed.empty()) result += failed;
    }
    result += tool({"losetup", "-d", loop});
    loops_.erase(std::remove(loops_.begin(), loops_.end(), loop), loops_.end());
    if (auto failed = mount(original_); !failed.empty()) result += failed;
    return result;
  }

 private:
  std::string attach(const fs::path& file, std::string& loop) {
    std::string out;
    if (auto failed = tool({"losetup", "--direct-io=on", "-f", "--show", file.string()}, &out); !failed.empty())
      return failed;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    loop = out;
    loops_.push_back(loop);
    return {};
  }
  std::string mount(const std::string& loop) {
    std::vector<std::string> argv{"mount", "-t", "ext4"};
    if (!options_.empty()) argv.insert(argv.end(), {"-o", options_});
    argv.insert(argv.end(), {loop, at_.string()});
    auto failed = tool(argv);
    mounted_ = failed.empty();
    return failed;
  }
  // A file system the last driver used may stay busy for a moment after it ended:
  // the unmount is asked again until a deadline.
  std::string unmount() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int attempt = 0;; ++attempt) {
      auto failed = tool({"umount", at_.string()});
      if (failed.empty()) {
        mounted_ = false;
        return failed;
      }
      if (failed.find("busy") == std::string::npos || std::chrono::steady_clock::now() > deadline) return failed;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::string options_;
  TempDir scratch_;
  fs::path image_, at_;
  std::string original_;
  std::vector<std::string> loops_;
  bool mounted_ = false;
};

// The answer of one command of the driver on `home`: "ok <json>" or "rejected <json>".
std::pair<bool, json> command(const fs::path& home, const std::string& name, const json& args, std::string& failure) {
  std::string out;
  if (auto failed = tool({QEL_POWER_CUT_DRIVER, home.string(), name, args.dump()}, &out); !failed.empty()) {
    failure += name + ": " + failed + "\n";
    return {false, json()};
  }
  out = last_line(out);
  const bool ok = out.starts_with("ok ");
  const std::size_t space = out.find(' ');
  return {ok, json::parse(out.substr(space + 1), nullptr, false)};
}

// Every workflow on a disk mounted with `options`; what went wrong, or nothing.
std::string workflows_survive_a_cut(const std::string& options) {
  Disk disk(options);
  if (auto failed = disk.make(); !failed.empty()) return failed;
  const fs::path home = disk.home();
  // The repositories are read, never written: outside the disk.
  const fs::path packages = disk.scratch() / "package-commands";
  const fs::path releases = disk.scratch() / "engine-releases";
  copy_tree(scenario("package-commands"), packages);
  copy_tree(scenario("engine-releases"), releases);

  std::string failures;
  std::string out;
  if (auto failed = tool({QEL_POWER_CUT_DRIVER, home.string(), "engine"}, &out); !failed.empty()) return failed;
  const std::int64_t engine = std::stoll(last_line(out));
  // What was there before the workflows is on disk.
  if (auto failed = tool({"sync", "-f", home.string()}); !failed.empty()) return failed;

  const json saved_repository = {{"source", {{"kind", "local"}, {"path", (packages / "repo-1").string()}}},
                                 {"trusted_root", (packages / "root.json").string()},
                                 {"channel", "stable"}};
  const json engine_repository = {{"repository", {{"kind", "local"}, {"path", (releases / "repo-1").string()}}},
                                  {"trustedRoot", (releases / "root.json").string()},
                                  {"channel", "stable"}};
  const json plugin = {{"installation", engine}, {"id", "acme.store.core"}, {"version", "1.0.0"}, {"repair", false}};
  const fs::path project = home / "Projects" / "Plain";

  std::vector<Step> steps{
      {"Verify and save",
       {{"set_repository_preferences", {{"preferences", saved_repository}}}},
       {"data/distribution-trust"},
       {{"repository_preferences", json::object()}, {"plugin_catalog", {{"installation", engine}, {"includeOtherBuilds", false}}}}},
      {"Install plugin packages",
       {{"acquire_plugin", plugin}, {"acquire_plugin", plugin}},
       {"data/package-store/objects", "data/package-store/inventory", "data/package-store/leases"},
       {}},
      {"Install reference project",
       {{"acquire_content", {{"kind", "sample"}, {"id", "com.example.plain"}, {"version", "1.0.0"}}}},
       {"data/package-store/objects", "data/package-store/inventory"},
       {}},
      {"Pin package", {}, {"data/package-store/pins"}, {}},
      {"Create project", {}, {"Projects"}, {{"project_list", json::object()}}},
      {"Install engine", {}, {"data/engines"}, {{"engine_list", json::object()}}},
  };
  std::string digest;
  for (Step& step : steps) {
    // Arguments that come from an earlier answer.
    if (step.what == "Install plugin packages") {
      auto [planned, plan] = command(home, "acquire_plugin", plugin, failures);
      if (!planned) return failures + "the plugin plan was refused: " + plan.dump();
      json confirmed = plugin;
      confirmed["confirmed"] = plan["fingerprint"];
      step.commands = {{"acquire_plugin", confirmed}};
    }
    if (step.what == "Pin package") step.commands = {{"pin_package", {{"digest", digest}, {"retain", true}}}};
    if (step.what == "Create project")
      step.commands = {{"create_reference_project",
                        {{"digest", digest}, {"installation", engine}, {"destination", project.string()}, {"online", false}}}};
    if (step.what == "Install engine") {
      json args = engine_repository;
      args["release"] = "qel-5.4.0-linux";
      auto [shown, preview] = command(home, "distribution_release", args, failures);
      if (!shown) return failures + "the release preview was refused: " + preview.dump();
      args["release"] = preview["manifest"]["release_id"];
      args["expectedSha256"] = preview["sha256"];
      args["components"] = json::array({"runtime"});
      args["maximumInstalledBytes"] = 1u << 30;
      args["progress"] = {{"__qelChannel", 1}};
      step.commands = {{"distribution_install", args}};
    }
    json answer;
    for (const auto& [name, args] : step.commands) {
      auto [ok, answered] = command(home, name, args, failures);
      if (!ok) return failures + step.what + ": " + name + " refused: " + answered.dump();
      answer = answered;
    }
    if (step.what == "Install reference project") digest = answer.value("digest", std::string());
    if (step.what == "Install engine") {
      const std::int64_t id = answer["registry"]["id"];
      step.read_back.push_back({"engine_verify", {{"id", id}}});
    }
    if (step.what == "Install reference project" || step.what == "Install plugin packages") {
      for (const auto& entry : fs::directory_iterator(home / "data" / "package-store" / "inventory"))
        if (entry.path().extension() == ".json")
          step.read_back.push_back({"verify_package", {{"digest", entry.path().stem().string()}}});
    }

    const std::string cut = disk.after_a_cut(
        [&](const std::map<std::string, std::string>& expected) {
          std::string found;
          std::map<std::string, std::string> got;
          for (const std::string& below : step.kept)
            for (auto& [path, what] : tree_of(home / below)) got[below + "/" + path] = what;
          if (expected.empty()) found += "  nothing was kept\n";
          found += differences(expected, got);
          for (const auto& [name, args] : step.read_back) {
            auto [ok, read] = command(home, name, args, found);
            if (!ok) found += "  " + name + " refused: " + read.dump() + "\n";
            if (name == "project_list" && read.dump().find(project.string()) == std::string::npos)
              found += "  the project is not listed: " + read.dump() + "\n";
            if (name == "engine_list" && read.size() != 2) found += "  the engine is not listed: " + read.dump() + "\n";
          }
          return found;
        },
        step.kept);
    if (!cut.empty()) failures += step.what + " after a cut (" + (options.empty() ? "default" : options) + "):\n" + cut;
  }
  return failures;
}

bool loop_devices_exist() { return fs::exists("/dev/loop-control") || fs::exists("/sys/module/loop"); }

TEST(PowerCut, WhatEachWorkflowReportedIsOnDiskRightAfterItsAnswer) {
  // A kernel without loop devices cannot run this; anything else that stops it fails it.
  if (!loop_devices_exist()) GTEST_SKIP() << "the kernel has no loop devices";
  ASSERT_EQ(::geteuid(), 0u) << "the power-cut test makes and mounts a file system: run it as root";
  for (const std::string options : {"", "noauto_da_alloc"}) {
    SCOPED_TRACE(options.empty() ? "default mount" : options);
    const std::string failures =
        in_child([&] { return workflows_survive_a_cut(options); }, {.soft_descriptors = std::nullopt, .unprivileged = false, .private_mounts = true});
    EXPECT_EQ(failures, "");
  }
}

}  // namespace
