// JSON forms of the engine records for the commands that return them, described for
// the record mechanism: objects with snake_case keys in the records' field order,
// absent values as null, a tool as its wire name and a process state as its text.
// Written only; nothing reads them back.
#pragma once

#include "qel/core/engine/build.hpp"
#include "qel/core/engine/manager.hpp"
#include "qel/base/record.hpp"

namespace qel::base::record {

template <>
struct Spellings<core::engine::ProcessState> {
  static constexpr std::array<std::string_view, 3> values{"running", "exited", "failed"};
};

template <>
struct Fields<core::engine::BuildCandidate> {
  using R = core::engine::BuildCandidate;
  static constexpr std::string_view name = "BuildCandidate";
  static constexpr auto fields =
      std::tuple{required("binary_dir", &R::binary_dir), nullable("sdk_root", &R::sdk_root),
                 nullable("source_version", &R::source_version), nullable("configuration", &R::configuration),
                 required("tools", &R::tools)};
};

template <>
struct Fields<core::engine::Installation> {
  using R = core::engine::Installation;
  static constexpr std::string_view name = "Installation";
  static constexpr auto fields =
      std::tuple{required("id", &R::id),         required("binary_dir", &R::binary_dir),
                 nullable("sdk_root", &R::sdk_root), required("is_default", &R::is_default),
                 required("managed", &R::managed), nullable("build", &R::build),
                 nullable("diagnostic", &R::diagnostic)};
};

template <>
struct Fields<core::engine::ProcessInfo> {
  using R = core::engine::ProcessInfo;
  static constexpr std::string_view name = "ProcessInfo";
  static constexpr auto fields =
      std::tuple{required("id", &R::id),     required("installation_id", &R::installation_id),
                 required("tool", &R::tool), nullable("pid", &R::pid),
                 required("state", &R::state), nullable("exit_code", &R::exit_code),
                 required("log", &R::log),   nullable("error", &R::error)};
};

}  // namespace qel::base::record
