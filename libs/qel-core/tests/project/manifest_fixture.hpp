// Manifest texts shared by the project tests.
#pragma once

#include <string>
#include <string_view>

namespace qel::core::project::testing {

inline constexpr std::string_view uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A valid manifest with `extra` placed before the root's close brace.
inline std::string manifest_text(std::string_view extra = "",
                                 std::string_view id = "0f8fad5b-d9cb-469f-a165-70867728950e",
                                 std::string_view name = "Demo") {
  std::string text = "Project {\n  unsigned_int32 %FormatVersion{1}\n  string %ID{\"";
  text += id;
  text += "\"}\n  unsigned_int32 %EngineVersion{1, 4, 0}\n  string %Name{\"";
  text += name;
  text += "\"}\n";
  text += extra;
  text += "}\n";
  return text;
}

}  // namespace qel::core::project::testing
