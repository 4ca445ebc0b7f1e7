// Internal: the JSON layer of the update-framework client. Metadata is parsed into a
// generic tree (so that unknown fields survive) with duplicate keys refused, and the
// `signed` object is re-serialized in canonical form for signature checks.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qel::distribution::tuf::json {

using Value = nlohmann::json;

// Parses one JSON document. Duplicate object keys, invalid UTF-8 and trailing content
// are refused; the failure is a short text without the file name.
std::expected<Value, std::string> parse(std::string_view bytes);

// The canonical form: object keys sorted by byte order, no white space, strings with
// only `"` and `\` escaped, integers only (a fractional number is refused).
std::expected<std::string, std::string> canonical(const Value& value);

}  // namespace qel::distribution::tuf::json
