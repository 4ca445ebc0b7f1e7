// Stand-in for the build identity records until the build manifest module lands:
// only the enumerations and fields the plugin documents read.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "qel/distribution/record.hpp"

namespace qel::distribution::model {

enum class Platform : std::uint8_t { Windows, Linux, Macos };
enum class Architecture : std::uint8_t { X86_64, Aarch64 };
enum class Configuration : std::uint8_t { Debug, Dev, Shipping };

struct Abi {
  std::string id;
};

struct BuildManifest {
  std::string build_id;
  std::string version;
  Platform platform = Platform::Linux;
  Architecture architecture = Architecture::X86_64;
  Configuration configuration = Configuration::Debug;
  Abi abi;
};

}  // namespace qel::distribution::model

namespace qel::distribution::record {

template <>
struct Spellings<model::Platform> {
  static constexpr std::array<std::string_view, 3> values{"windows", "linux", "macos"};
};
template <>
struct Spellings<model::Architecture> {
  static constexpr std::array<std::string_view, 2> values{"x86_64", "aarch64"};
};
template <>
struct Spellings<model::Configuration> {
  static constexpr std::array<std::string_view, 3> values{"debug", "dev", "shipping"};
};

}  // namespace qel::distribution::record
