// Documents crafted against the indexes that decide duplicates and lookups, each read
// beside a plain twin of the same size in the same run:
//
// - the strict reader over one object of 32,768 keys that the standard library's
//   string hash maps to one value, and over 32,768 plain keys of the same length;
// - the project manifest with 32,768 field names of one hash value, and with plain
//   names;
// - a release manifest, a content package and a plugin artifact with 32,768 inventory
//   paths that share all but their last six bytes (the most a byte comparison of
//   sorted paths can be made to cost), and with paths that differ in their first six.
//
// Figures are medians of the rounds; the ratio is crafted over plain. Target: at most
// 2 for every line.
//
//   ./build/bench/bench/qel_collisions_bench [ROUNDS]
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "colliding_names.hpp"
#include "compare.hpp"
#include "qel/base/json/value.hpp"
#include "qel/core/project/manifest.hpp"
#include "qel/distribution/documents/content.hpp"
#include "qel/distribution/documents/model/release.hpp"
#include "qel/distribution/plugin/artifact.hpp"
#include "synthetic.hpp"

namespace {

constexpr std::size_t kCount = 32'768;

// Sixteen hexadecimal digits each, in no order, as the crafted names are.
std::vector<std::string> plain_names() {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kCount; ++i) {
    char name[17];
    std::snprintf(name, sizeof name, "%016llx",
                  static_cast<unsigned long long>(i * 0x9E3779B97F4A7C15ull));
    out.emplace_back(name);
  }
  return out;
}

std::string object_of(const std::vector<std::string>& keys) {
  std::string out = "{";
  for (const std::string& key : keys) out += (out.size() > 1 ? ",\"" : "\"") + key + "\":0";
  return out + "}";
}

std::string manifest_of(const std::vector<std::string>& names) {
  std::string out =
      "Project {\n  unsigned_int32 %FormatVersion{1}\n"
      "  string %ID{\"0f8fad5b-d9cb-469f-a165-70867728950e\"}\n"
      "  unsigned_int32 %EngineVersion{1, 4, 0}\n  string %Name{\"Crafted\"}\n";
  for (const std::string& name : names) out += "  a $" + name + "{}\n";
  return out + "}\n";
}

// Paths of one length: sharing all but the last six bytes, or differing in the first six.
std::vector<std::string> paths(bool crafted) {
  const std::string shared(192, 'q');
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kCount; ++i) {
    char number[7];
    std::snprintf(number, sizeof number, "%06zu", i);
    out.push_back(crafted ? shared + number : number + shared);
  }
  return out;
}

std::string entries(const std::vector<std::string>& paths) {
  std::string out;
  for (std::size_t i = 0; i < paths.size(); ++i)
    out += R"(,{"path":")" + paths[i] + R"(","size":1,"sha256":")" + bench::digest(i) +
           R"(","mode":420})";
  return out;
}

std::string release_of(const std::vector<std::string>& paths) {
  return std::string(bench::kReleaseHead) +
         R"("default_components":["runtime"],"components":[{"id":"runtime","dependencies":[],)"
         R"("archive":{"format":"zip","target":{"path":"archives/runtime.zip","size":1000,)"
         R"("sha256":")" +
         bench::digest(1) +
         R"("}},"files":[{"path":"Engine/Binaries/Linux/qelBuildManifest.json","size":900,)"
         R"("sha256":")" +
         bench::digest(2) +
         R"(","mode":420},{"path":"Engine/Binaries/Linux/qelPlayer","size":9000,"sha256":")" +
         bench::digest(3) + R"(","mode":493})" + entries(paths) + "]}]}";
}

std::string content_of(const std::vector<std::string>& paths) {
  return R"({"schema_version":1,"kind":"content-package","type":"sample",)"
         R"("id":"com.example.sample","version":"1.0.0","name":"Sample project",)"
         R"("engine_api":{"min_inclusive":"5.0.0","max_exclusive":"6.0.0"},)"
         R"("required_components":["runtime"],"archive":{"format":"zip","target":)"
         R"({"path":"content/sample/com.example.sample/1.0.0/payload.zip","size":2048,)"
         R"("sha256":")" +
         bench::digest(1) + R"("}},"inventory":[{"path":"qelProject","size":10,"sha256":")" +
         bench::digest(2) + R"(","mode":420})" + entries(paths) + "]}";
}

std::string artifact_of(const std::vector<std::string>& paths) {
  return R"({"schema_version":1,"kind":"plugin-artifact","plugin":"acme.tools.render",)"
         R"("version":"1.2.0","package":"acme.tools.render-linux",)"
         R"("artifact":"render-1.2.0-linux-x86_64","plugin_manifest":{"path":"plugin.json",)"
         R"("size":100,"sha256":")" +
         bench::digest(1) +
         R"("},"source_revision":"0123456789abcdef0123456789abcdef01234567",)"
         R"("plugin_build":"build-42","native":{"engine_build":"qel-5.4.0-linux",)"
         R"("abi":"linux-x86_64-libstdcxx","platform":"linux","architecture":"x86_64",)"
         R"("configuration":"shipping"},"dependencies":[],)"
         R"("modules":[{"id":"render","path":"bin/librender.so"}],"resources":[],)"
         R"("archive":{"format":"zip","target":{"path":"payload.zip","size":2000,"sha256":")" +
         bench::digest(2) +
         R"("}},"inventory":[{"path":"bin/librender.so","size":1000,)"
         R"("sha256":")" +
         bench::digest(3) + R"(","mode":493})" + entries(paths) + "]}";
}

using Read = std::function<bool(const std::string&)>;

void compare(const char* what, const std::string& crafted, const std::string& plain,
             const Read& read, int rounds) {
  if (crafted.size() != plain.size()) {
    std::fprintf(stderr, "%s: the twins differ in size\n", what);
    std::exit(1);
  }
  bench::Row ours;
  bench::Row twin;
  for (int r = 0; r < rounds; ++r) {
    bool ok = true;
    ours.rounds.push_back(bench::measure([&] { ok = read(crafted) && ok; }));
    twin.rounds.push_back(bench::measure([&] { ok = read(plain) && ok; }));
    if (!ok) {
      std::fprintf(stderr, "%s: a document was refused\n", what);
      std::exit(1);
    }
  }
  std::printf(
      "  %-18s %6.1f MB | crafted %8.2f ms (CPU %8.2f) | plain twin %8.2f ms (CPU %8.2f) "
      "| ratio %.2f, by CPU %.2f (target at most 2)\n",
      what, static_cast<double>(crafted.size()) / 1e6, ours.wall() * 1e3, ours.cpu() * 1e3,
      twin.wall() * 1e3, twin.cpu() * 1e3, ours.wall() / twin.wall(), ours.cpu() / twin.cpu());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  if (argc > 2 || rounds < 1) {
    std::fprintf(stderr, "usage: %s [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> same_hash = qel::testing::same_hash_names(kCount);
  const std::size_t hash = std::hash<std::string_view>{}(same_hash.front());
  for (const std::string& name : same_hash)
    if (std::hash<std::string_view>{}(name) != hash) {
      std::fprintf(stderr, "the crafted names do not share one hash value\n");
      return 1;
    }
  const std::vector<std::string> plain = plain_names();
  const std::vector<std::string> crafted_paths = paths(true);
  const std::vector<std::string> plain_paths = paths(false);

  std::printf("%zu crafted keys, names and paths beside plain twins of the same size, %d rounds:\n",
              kCount, rounds);
  compare(
      "reader keys", object_of(same_hash), object_of(plain),
      [](const std::string& text) {
        return qel::base::json::Document::read(text, qel::base::json::Mode::Strict).has_value();
      },
      rounds);
  compare(
      "manifest names", manifest_of(same_hash), manifest_of(plain),
      [](const std::string& text) {
        return qel::core::project::parse_manifest_bytes(text, "/bench/qelProject").has_value();
      },
      rounds);
  compare(
      "release paths", release_of(crafted_paths), release_of(plain_paths),
      [](const std::string& text) {
        return qel::distribution::validation::parse_release(text).has_value();
      },
      rounds);
  compare(
      "content paths", content_of(crafted_paths), content_of(plain_paths),
      [](const std::string& text) {
        return qel::distribution::content::parse_content_package(text).has_value();
      },
      rounds);
  compare(
      "artifact paths", artifact_of(crafted_paths), artifact_of(plain_paths),
      [](const std::string& text) {
        return qel::distribution::plugin::parse_plugin_artifact(text).has_value();
      },
      rounds);
  return 0;
}
