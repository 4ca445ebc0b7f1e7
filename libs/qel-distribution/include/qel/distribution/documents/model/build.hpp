// The build manifest: the identity of one engine build ("qelBuildManifest.json" in
// its binary directory, and the `build` of release manifests and installation
// markers), with the enumerations of build identity that catalogs and plugin
// documents share.
//
// `validation::parse_build` reads the document through the strict reader under
// `cap::build` and then applies `validation::validate_build`, whose checks
// run in a fixed order and report the first failure. Equality (`==`) compares every
// field exactly: features as sequences, entry points as maps, texts byte for byte.
// Plain values; copying one is a deep copy. Any thread may use them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>
#include "qel/distribution/documents/caps.hpp"

#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"

namespace qel::distribution::model {

enum class Platform : std::uint8_t { Windows, Linux, Macos };
enum class Architecture : std::uint8_t { X86_64, Aarch64 };
enum class Configuration : std::uint8_t { Debug, Dev, Shipping };
enum class CompilerId : std::uint8_t { Msvc, Gcc, Clang, AppleClang };
enum class StandardLibrary : std::uint8_t { MsvcStl, Libstdcxx, Libcxx };
// The engine product, "qel-engine": the one value.
enum class Product : std::uint8_t { QelEngine };
// The document-kind tag of a build manifest, "build".
enum class BuildKind : std::uint8_t { Build };

struct Compiler {
  CompilerId id = CompilerId::Gcc;
  std::string version;
  bool operator==(const Compiler&) const = default;
};

struct Abi {
  std::string id;
  std::uint32_t cxx_standard = 0;
  StandardLibrary standard_library = StandardLibrary::Libstdcxx;
  std::string runtime;
  bool operator==(const Abi&) const = default;
};

struct EntryPoint {
  std::string path;       // relative to the build's binary directory
  std::string component;  // the release component that ships the file
  bool operator==(const EntryPoint&) const = default;
};

struct BuildManifest {
  std::uint32_t schema_version = 0;
  BuildKind kind = BuildKind::Build;
  Product product = Product::QelEngine;
  std::string build_id;
  std::string version;
  std::string revision;
  bool dirty = false;
  Platform platform = Platform::Linux;
  Architecture architecture = Architecture::X86_64;
  Configuration configuration = Configuration::Shipping;
  Compiler compiler;
  Abi abi;
  std::vector<std::string> features;
  std::map<std::string, EntryPoint> entry_points;  // by name, in byte order
  bool operator==(const BuildManifest&) const = default;
};

}  // namespace qel::distribution::model

namespace qel::distribution::validation {

// Reads a build manifest under its cap and validates it.
Result<model::BuildManifest> parse_build(std::string_view bytes);

// In this order: schema 1 and C++ standard 23 ("unsupported build schema or C++
// standard"); `build_id`, then `abi.id` as identifiers; the version rule; a
// 40-digit lower-case hexadecimal revision ("invalid Git revision"); the compiler
// version and the runtime as texts of at most 128 characters; the features as a
// unique list of at most 128, then each as an identifier in byte order; at most 128
// entry points ("too many entry points"), then each in name order: its name and
// component as identifiers, its path as a relative path, unique up to ASCII case
// ("duplicate entry point path").
Status validate_build(const model::BuildManifest& build);

}  // namespace qel::distribution::validation

namespace qel::base::record {

template <>
struct Spellings<distribution::model::Platform> {
  static constexpr std::array<std::string_view, 3> values{"windows", "linux", "macos"};
};
template <>
struct Spellings<distribution::model::Architecture> {
  static constexpr std::array<std::string_view, 2> values{"x86_64", "aarch64"};
};
template <>
struct Spellings<distribution::model::Configuration> {
  static constexpr std::array<std::string_view, 3> values{"debug", "dev", "shipping"};
};
template <>
struct Spellings<distribution::model::CompilerId> {
  static constexpr std::array<std::string_view, 4> values{"msvc", "gcc", "clang", "apple-clang"};
};
template <>
struct Spellings<distribution::model::StandardLibrary> {
  static constexpr std::array<std::string_view, 3> values{"msvc-stl", "libstdc++", "libc++"};
};
template <>
struct Spellings<distribution::model::Product> {
  static constexpr std::array<std::string_view, 1> values{"qel-engine"};
};
template <>
struct Spellings<distribution::model::BuildKind> {
  static constexpr std::array<std::string_view, 1> values{"build"};
};

template <>
struct Fields<distribution::model::Compiler> {
  using R = distribution::model::Compiler;
  static constexpr std::string_view name = "Compiler";
  static constexpr auto fields =
      std::tuple{required("id", &R::id), required("version", &R::version)};
};

template <>
struct Fields<distribution::model::Abi> {
  using R = distribution::model::Abi;
  static constexpr std::string_view name = "Abi";
  static constexpr auto fields = std::tuple{
      required("id", &R::id), required("cxx_standard", &R::cxx_standard),
      required("standard_library", &R::standard_library), required("runtime", &R::runtime)};
};

template <>
struct Fields<distribution::model::EntryPoint> {
  using R = distribution::model::EntryPoint;
  static constexpr std::string_view name = "EntryPoint";
  static constexpr auto fields =
      std::tuple{required("path", &R::path), required("component", &R::component)};
};

template <>
struct Fields<distribution::model::BuildManifest> {
  using R = distribution::model::BuildManifest;
  static constexpr std::string_view name = "BuildManifest";
  static constexpr auto fields = std::tuple{required("schema_version", &R::schema_version),
                                            required("kind", &R::kind),
                                            required("product", &R::product),
                                            required("build_id", &R::build_id),
                                            required("version", &R::version),
                                            required("revision", &R::revision),
                                            required("dirty", &R::dirty),
                                            required("platform", &R::platform),
                                            required("architecture", &R::architecture),
                                            required("configuration", &R::configuration),
                                            required("compiler", &R::compiler),
                                            required("abi", &R::abi),
                                            required("features", &R::features),
                                            required("entry_points", &R::entry_points)};
};

}  // namespace qel::base::record
