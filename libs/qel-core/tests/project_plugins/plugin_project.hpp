// A real project that needs a plugin environment, made at test time: a manifest
// naming "RuntimeConfigs/requirements.json", the requirements document and its lock,
// an engine binary directory with its build manifest, and local artifact directories
// with an explicit environment index listing them.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/project/manifest.hpp"
#include "qel/base/digest.hpp"
#include "qel/distribution/plugin/lock.hpp"
#include "qel/distribution/plugin_store/environment.hpp"
#include "support.hpp"

namespace qel::core::project_plugins::test {

namespace fs = std::filesystem;
namespace plugin = distribution::plugin;
using distribution::testing::display;
using distribution::testing::read_file;
using distribution::testing::TempDir;
using distribution::testing::write_file;

// The id that manifest_text writes by default and that saved() uses as a file name, so the default
// project and its saved index agree.
inline constexpr std::string_view kProjectId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The literal is split because a hex escape takes every hex digit after it: joined, the "E" of
// "ELF" would be read as part of the escape.
inline constexpr std::string_view kModule = "\x7f" "ELF module\n";

// The defaults match the "native" block that write_artifact puts in its descriptor, so a lock made
// by lock_for has a resolution for this build. Passing another id, such as "qel-5.5.0-linux",
// leaves the lock without one.
inline std::string build_manifest_json(std::string_view build_id = "qel-5.4.0-linux") {
  return std::string(R"({"schema_version": 1, "kind": "build", "product": "qel-engine", "build_id": ")") +
         std::string(build_id) +
         R"(", "version": "5.4.0", "revision": "0123456789abcdef0123456789abcdef01234567", "dirty": false, )"
         R"("platform": "linux", "architecture": "x86_64", "configuration": "shipping", )"
         R"("compiler": {"id": "clang", "version": "19.1.0"}, "abi": {"id": "linux-x86_64-libstdcxx", )"
         R"("cxx_standard": 23, "standard_library": "libstdc++", "runtime": "glibc 2.36"}, "features": [], )"
         R"("entry_points": {}})";
}

// Both arguments are JSON array text and are inserted as they are, so the caller supplies brackets
// and quotes. Locks are bound to the exact bytes returned: even a trailing blank added to the file
// makes the lock stale.
inline std::string requirements_json(std::string_view capabilities = R"(["acme.render"])",
                                     std::string_view local_manifests = "[]") {
  return std::string(R"({"schema_version": 1, "kind": "plugin-requirements", "plugins": [], )") +
         R"("required_capabilities": )" + std::string(capabilities) + R"(, "local_manifests": )" +
         std::string(local_manifests) + "}";
}

// An empty `requirements` leaves the whole %PluginRequirements line out, which gives a project
// that needs no plugins, not one with an empty path.
inline std::string manifest_text(std::string_view id = kProjectId,
                                 std::string_view requirements = "RuntimeConfigs/requirements.json") {
  std::string text = "Project {\n  unsigned_int32 %FormatVersion{1}\n  string %ID{\"";
  text += id;
  text += "\"}\n  unsigned_int32 %EngineVersion{5, 4, 0}\n  string %Name{\"Demo\"}\n";
  if (!requirements.empty()) text += "  string %PluginRequirements{\"" + std::string(requirements) + "\"}\n";
  return text + "}\n";
}

// An artifact directory `dir` of plugin `id` (artifact "<art>") with one module file.
inline void write_artifact(const fs::path& dir, std::string_view id, std::string_view art) {
  fs::create_directories(dir / "bin");
  // Kept in a string because the descriptor below records its size and SHA-256. The file must hold
  // exactly these bytes.
  const std::string manifest =
      R"({"schema_version": 1, "kind": "plugin-manifest", "id": ")" + std::string(id) +
      R"(", "version": "1.2.0", "publisher": "acme.tools", "display_name": "Render", "description": "Test plugin.", )"
      R"("category": "tools", "license": "MIT", "engine_api": {"min_inclusive": "5.0.0", "max_exclusive": "6.0.0"}, )"
      R"("platforms": ["linux"], "architectures": ["x86_64"], )"
      R"("modules": [{"id": "main", "build_target": "Main", "hosts": ["runtime"]}]})";
  write_file(dir / "plugin.json", manifest);
  write_file(dir / "bin" / "libmain.so", kModule);
  const std::string module(kModule);
  // The descriptor ties the directory together: it carries the size and digest of plugin.json and,
  // in the inventory, of the module. Changing either file afterwards breaks the match, which the
  // launch tests use by appending one byte to libmain.so. The archive is only described; no
  // payload.zip is written here.
  write_file(dir / "qelPluginArtifact.json",
             R"({"schema_version": 1, "kind": "plugin-artifact", "plugin": ")" + std::string(id) +
                 R"(", "version": "1.2.0", "package": ")" + std::string(id) + R"(-linux", "artifact": ")" +
                 std::string(art) + R"(", "plugin_manifest": {"path": "plugin.json", "size": )" +
                 std::to_string(manifest.size()) + R"(, "sha256": ")" + base::sha256_hex(manifest) +
                 R"("}, "source_revision": "0123456789abcdef0123456789abcdef01234567", "plugin_build": "build-1", )"
                 R"("native": {"engine_build": "qel-5.4.0-linux", "abi": "linux-x86_64-libstdcxx", "platform": "linux", )"
                 R"("architecture": "x86_64", "configuration": "shipping"}, "dependencies": [], )"
                 R"("modules": [{"id": "main", "path": "bin/libmain.so"}], "resources": [], )"
                 R"("archive": {"format": "zip", "target": {"path": "payload.zip", "size": 10, "sha256": ")" +
                 std::string(64, 'a') + R"("}}, "inventory": [{"path": "bin/libmain.so", "size": )" +
                 std::to_string(module.size()) + R"(, "sha256": ")" + base::sha256_hex(module) +
                 R"(", "mode": 493}]})");
}

// Roots keep the order given, which matters because an index with the same roots reordered counts
// as another environment. They are not escaped, so a quote or backslash in a root would break the
// JSON. Two roots a and b give ["a", "b"]; no roots give [].
inline std::string index_json(const std::vector<std::string>& roots) {
  std::string out = R"({"schema_version": 1, "kind": "plugin-environment", "roots": [)";
  for (std::size_t i = 0; i < roots.size(); ++i) out += (i ? ", \"" : "\"") + roots[i] + "\"";
  return out + "]}";
}

// The lock selecting every artifact of the explicit index, with `mode` as every
// artifact's provenance, bound to the exact requirements bytes.
inline std::string lock_for(const fs::path& index, std::string_view requirements,
                            distribution::Provenance mode = distribution::Provenance::ExplicitLocal) {
  // Discovery reads the artifact directories from disk, so they and the index must be written
  // before this is called.
  auto registry = plugin::local::LocalPluginRegistry::discover(index);
  if (!registry) throw std::runtime_error("fixture index: " + registry.error().display());
  plugin::PluginResolution r;
  for (const auto& [name, local] : registry->artifacts) {
    // There is a single resolution, so each artifact overwrites this and the last one stays. That
    // is right only while all artifacts of the index are for the same native build, as those of
    // write_artifact are.
    r.native = local.artifact.native;
    r.plugins.push_back(plugin::LockedPlugin{local.artifact.plugin, local.artifact.version, {}});
    plugin::LockedArtifact a{local.artifact.plugin, local.artifact.package, local.artifact.artifact,
                             distribution::model::Target{"local/qelPluginArtifact.json", local.size, local.sha256},
                             plugin::PluginProvenance{mode, std::nullopt}};
    // Only a trusted artifact names a repository; an explicit local one keeps the empty optional
    // set above.
    if (mode == distribution::Provenance::TrustedTuf) a.provenance.repository = std::string(64, 'a');
    r.artifacts.push_back(a);
  }
  plugin::PluginLock lock;
  // This is the digest of the text passed in, not of the file on disk. A caller who passes
  // anything but the bytes of the requirements file gets a stale lock, which some tests do on
  // purpose.
  lock.requirements_sha256 = base::sha256_hex(requirements);
  lock.resolutions = {r};
  auto bytes = lock.to_json();
  if (!bytes) throw std::runtime_error("fixture lock: " + bytes.error().display());
  return *bytes;
}

// Members are initialised in the order declared and each path is built from earlier ones, so they
// must not be reordered. `temp` comes first and is therefore also destroyed last.
struct PluginProject {
  TempDir temp;
  // Links in the temporary directory's own location are resolved here, so that the only links in
  // the paths below are those a test makes. Expected error texts are built from these paths too.
  fs::path root = fs::canonical(temp.path());
  // The constructor creates this folder empty. "plugin-environments" appears in it only when a
  // test or a preparation makes it.
  fs::path data = root / "data";
  fs::path bin = root / "engine" / "bin";
  fs::path project = root / "Project";
  fs::path requirements = project / "RuntimeConfigs" / "requirements.json";
  fs::path lock = project / "RuntimeConfigs" / "requirements.json.lock";
  fs::path artifacts = root / "artifacts";
  fs::path index = artifacts / "index.json";

  // With one artifact "render-1.2.0" in "artifacts/render", listed by the index.
  PluginProject() {
    fs::create_directories(data);
    fs::create_directories(bin);
    write_file(bin / "qelBuildManifest.json", build_manifest_json());
    fs::create_directories(project / "RuntimeConfigs");
    write_file(project / "qelProject", manifest_text());
    write_file(requirements, requirements_json());
    write_artifact(artifacts / "render", "acme.tools.render", "render-1.2.0");
    // The root is relative: the artifact lies in "render" beside the index itself.
    write_file(index, index_json({"render"}));
    // Last, because lock_for discovers the artifacts through the index just written. It hashes the
    // same text that was written to the requirements file, so the lock starts out fresh.
    write_file(lock, lock_for(index, requirements_json()));
  }

  // Read from disk on each call, so a test that rewrites "qelProject" sees its change.
  project::ProjectManifest manifest() const {
    auto m = project::read(project / "qelProject");
    if (!m) throw std::runtime_error("fixture manifest: " + m.error().display());
    return *m;
  }
  // Where the index of a local environment is kept. The managed indexes of the same project lie
  // one level deeper, in a folder named by the id alone. The name uses kProjectId even if a test
  // has given the manifest another id.
  fs::path saved() const { return data / "plugin-environments" / (std::string(kProjectId) + ".json"); }
};

// The ways a "plugin-environments" folder that exists can fail to be read: each makes
// the folder below `data` so and returns the whole failure the collection of
// references gives. Root reads every folder, so the denied look needs an unprivileged
// user in a child process, for whom `data` is made reachable first. A link where the
// folder, or a project's folder in it (the first folder there), is kept stands for
// indexes that may keep packages whether it works, dangles (a disk not mounted) or
// loops: it is refused with its path.
struct UnreadableEnvironments {
  std::string name;
  // When set, the caller first gives the project's tree to the unprivileged user, then calls
  // `make`, and runs the collection in a child process as that user.
  bool unprivileged;
  // Call it once per fixture, after the environments are filled, since it moves, removes or closes
  // them. Callers compare the returned text for equality.
  std::function<std::string(const fs::path& data)> make;
};

inline std::vector<UnreadableEnvironments> unreadable_environments() {
  const auto crosses = [](const fs::path& path) {
    return "invalid distribution metadata: plugin path crosses a link or non-directory: " + path.native();
  };
  // The first project's folder under the environments, moved to `to` and linked to
  // `target` in its place: the path the failure names.
  const auto project_link = [](const fs::path& data, const fs::path& to, const fs::path& target) {
    // Plain files such as "local.json" are passed over. The callers prepare one project folder, so
    // the order of iteration does not matter.
    fs::path project;
    for (const auto& entry : fs::directory_iterator(data / "plugin-environments"))
      if (entry.is_directory()) project = entry.path();
    if (project.empty()) throw std::runtime_error("no project folder under plugin-environments");
    // The move frees the name for the link. The link works when `target` equals `to`, and dangles
    // when nothing exists at `target`.
    fs::rename(project, to);
    fs::create_directory_symlink(target, project);
    return project;
  };
  // The functions outlive this call, so they capture the helpers above by value; a reference would
  // dangle once the vector is returned.
  return {
      {"a folder the user cannot list", true,
       [](const fs::path& data) {
         fs::create_directories(data / "plugin-environments");
         fs::permissions(data / "plugin-environments", fs::perms::none);
         // No link is involved here, so the failure is the denied listing itself and not the
         // refusal that `crosses` spells.
         return "distribution I/O: Permission denied: " + (data / "plugin-environments").native();
       }},
      {"a link to a folder behind one the user cannot search", true,
       [=](const fs::path& data) {
         fs::create_directories(data / "plugin-environments");
         fs::create_directories(data / "closing");
         fs::rename(data / "plugin-environments", data / "closing" / "environments");
         fs::create_directory_symlink(data / "closing" / "environments", data / "plugin-environments");
         // Closed last, after the folder has been moved in. The link itself stays visible in
         // `data`, so the expected failure is still the refused link and not a denied permission.
         fs::permissions(data / "closing", fs::perms::none);
         return crosses(data / "plugin-environments");
       }},
      {"a working link to the folder", false,
       [=](const fs::path& data) {
         fs::rename(data / "plugin-environments", data / "elsewhere");
         fs::create_directory_symlink(data / "elsewhere", data / "plugin-environments");
         return crosses(data / "plugin-environments");
       }},
      {"a link whose folder is not there (a disk not mounted)", false,
       [=](const fs::path& data) {
         fs::rename(data / "plugin-environments", data / "unmounted");
         // The folder now lies at "unmounted", which has no "gone" inside, so the link leads
         // nowhere.
         fs::create_directory_symlink(data / "unmounted" / "gone", data / "plugin-environments");
         return crosses(data / "plugin-environments");
       }},
      {"a loop of links", false,
       [=](const fs::path& data) {
         // The name must be free before the link can be made. The link then points at its own
         // path, so following it never reaches a folder.
         fs::remove_all(data / "plugin-environments");
         fs::create_symlink(data / "plugin-environments", data / "plugin-environments");
         return crosses(data / "plugin-environments");
       }},
      {"a project's folder that is a working link", false,
       [=](const fs::path& data) { return crosses(project_link(data, data / "project", data / "project")); }},
      {"a project's folder whose link dangles", false,
       [=](const fs::path& data) {
         // The folder goes to "project" directly under `data`, while the link names a path under
         // "unmounted" that is never created.
         return crosses(project_link(data, data / "project", data / "unmounted" / "project"));
       }},
      {"a project's folder that is a loop of links", false,
       [=](const fs::path& data) {
         fs::path project;
         for (const auto& entry : fs::directory_iterator(data / "plugin-environments"))
           if (entry.is_directory()) project = entry.path();
         // Removed rather than moved as in project_link, because the link's target is its own
         // path. `project` was found beforehand, while it was still a real folder.
         fs::remove_all(project);
         fs::create_symlink(project, project);
         return crosses(project);
       }},
  };
}

}  // namespace qel::core::project_plugins::test
