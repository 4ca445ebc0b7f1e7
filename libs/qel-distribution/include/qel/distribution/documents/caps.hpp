// The size cap of each document kind: a document read whole is refused past its cap
// before a byte of it is parsed (`decode::decode`), so that no signed or local document
// can make the program read without bound.
#pragma once

#include <cstdint>

namespace qel::distribution::cap {

inline constexpr std::uint64_t build = 1'048'576;
inline constexpr std::uint64_t release = 67'108'864;
inline constexpr std::uint64_t catalog = 8'388'608;
inline constexpr std::uint64_t installation = 1'048'576;
inline constexpr std::uint64_t content = 16'777'216;
inline constexpr std::uint64_t plugin_manifest = 1'048'576;
inline constexpr std::uint64_t plugin_artifact = 16'777'216;
inline constexpr std::uint64_t plugin_requirements = 1'048'576;
inline constexpr std::uint64_t plugin_lock = 1'048'576;
inline constexpr std::uint64_t plugin_environment = 1'048'576;
inline constexpr std::uint64_t installed_object = 65'536;

}  // namespace qel::distribution::cap
