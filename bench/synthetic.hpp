// Helpers for the benchmarks' synthetic documents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

// 64 lower-case hexadecimal digits that vary with `seed`: a digest-shaped text.
inline std::string digest(std::uint64_t seed) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (char& c : out) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    c = hex[seed >> 60];
  }
  return out;
}

// The opening of a release manifest of the engine's 5.4.0 build for Linux, up to its
// default components: the release, its build record and its requirements. A document
// goes on with its own components.
inline constexpr std::string_view kReleaseHead =
    R"({"schema_version":1,"kind":"release","product":"qel-engine",)"
    R"("release_id":"qel-5.4.0-linux","channel":"stable","build":{"schema_version":1,)"
    R"("kind":"build","product":"qel-engine","build_id":"qel-5.4.0","version":"5.4.0",)"
    R"("revision":"0123456789abcdef0123456789abcdef01234567","dirty":false,)"
    R"("platform":"linux","architecture":"x86_64","configuration":"shipping",)"
    R"("compiler":{"id":"gcc","version":"12.2"},"abi":{"id":"linux-x86_64",)"
    R"("cxx_standard":23,"standard_library":"libstdc++","runtime":"glibc 2.36"},)"
    R"("features":["vulkan"],"entry_points":{"player":{"path":"qelPlayer",)"
    R"("component":"runtime"}}},"binary_directory":"Engine/Binaries/Linux",)"
    R"("requirements":{"os_baseline":"Debian 12","system_dependencies":["libvulkan1"]},)";

}  // namespace bench
