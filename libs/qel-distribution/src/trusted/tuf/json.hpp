// Internal: the JSON layer of the update-framework client. Metadata is read by the
// strict reader in its mode for signed metadata (a generic tree, so that unknown
// fields survive, with duplicate keys refused and members in byte order), and the
// `signed` object is written back in canonical form for signature checks.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/json/value.hpp"

namespace qel::distribution::tuf::json {

using Value = base::json::Value;
using Kind = base::json::Kind;
using Document = base::json::Document;

// Parses one JSON document; the tree points into `bytes`, which must outlive it.
// Duplicate object keys, invalid UTF-8, more than 128 nested arrays and objects and
// trailing content are refused; the failure is a short text without the file name.
std::expected<Document, std::string> parse(std::string_view bytes);

// The canonical form: object keys sorted by byte order, no white space, strings with
// only `"` and `\` escaped, integers only (a fractional number is refused).
std::expected<std::string, std::string> canonical(Value value);

// The member `key` of an object of a parsed tree, or nothing.
std::optional<Value> find(Value object, std::string_view key);

}  // namespace qel::distribution::tuf::json
