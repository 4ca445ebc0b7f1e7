/*
 * Describes how a JSON value differs from what a record expects, as a Failure that holds a message
 * and an offset. The found function words what was there, one_of words what was allowed, and the
 * builders join such pieces. Failures made by fail sit at the end of the value, while those about
 * an unknown or repeated field sit at the end of its key. On top of these, variant maps a value to
 * an index in a list of spellings.
 */
#include "qel/base/record.hpp"

#include <charconv>
#include <cmath>

#include "qel/base/debug_text.hpp"

namespace qel::base::record {

namespace {

// Shortest digits that read back as the same double, written out in full without
// an exponent, with ".0" when no fraction shows: 1.0, 0.00000015,
// 18446744073709552000.0.
std::string float_text(double d) {
  // Catches both zeros, since -0.0 compares equal to 0 and only the sign bit tells them apart.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back the same, 1234.5 as
  // 1.2345e+03, and 64 bytes hold the longest. The value must be finite, because the steps below
  // rely on an 'e' in the text.
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading plus sign.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // One digit stands before the point in scientific form, hence the 1: 1.2345e+03 has four digits
  // before the point when written out.
  const long point = static_cast<long>(exponent) + 1;  // digits before the point
  const long n = static_cast<long>(digits.size());
  // For 1.5e-07 the digits are 15 and point is -6, so six zeros go in between: 0.00000015.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    // For 2e+03 there is one digit and point is 4, so three zeros are added: 2000.0.
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    // For 1.2345e+03 point is 4, which splits 12345 into 1234.5.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string found(json::Value v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return "unit value";
    case json::Kind::Bool:
      return v.boolean() ? "boolean `true`" : "boolean `false`";
    case json::Kind::U64:
      return "integer `" + std::to_string(v.u64()) + "`";
    case json::Kind::I64:
      return "integer `" + std::to_string(v.i64()) + "`";
    case json::Kind::Double:
      return "floating point `" + float_text(v.f64()) + "`";
    case json::Kind::String:
      return "string " + base::detail::debug_quoted(v.string());
    case json::Kind::Array:
      return "sequence";
    case json::Kind::Object:
      return "map";
  }
  return {};
}

// Puts each name in backquotes: one name stands alone, two are joined by "or", and three or more
// follow "one of" with commas. No names give an empty string.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  auto quoted = [&](std::string_view name) {
    out += '`';
    out += name;
    out += '`';
  };
  if (names.size() == 1) {
    quoted(names[0]);
  } else if (names.size() == 2) {
    quoted(names[0]);
    out += " or ";
    quoted(names[1]);
  } else if (!names.empty()) {
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      quoted(names[i]);
    }
  }
  return out;
}

Failure fail(json::Value at, std::string message) {
  return {std::move(message), at.end()};
}

Failure invalid_type(json::Value v, std::string_view expected) {
  return fail(v, "invalid type: " + found(v) + ", expected " + std::string(expected));
}

Failure invalid_value(json::Value v, std::string_view expected) {
  return fail(v, "invalid value: " + found(v) + ", expected " + std::string(expected));
}

Failure invalid_length(json::Value at, std::size_t length, std::string_view expected) {
  return fail(at,
              "invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

Failure unknown_field(json::Value object, std::size_t member,
                      std::span<const std::string_view> keys) {
  // An empty list gets its own wording, because one_of would return nothing to put after
  // "expected".
  const std::string expected = keys.empty() ? std::string("there are no fields") : "expected " + one_of(keys);
  return {"unknown field `" + std::string(object.key(member)) + "`, " + expected, object.key_end(member)};
}

Failure duplicate_field(json::Value object, std::size_t member) {
  return {"duplicate field `" + std::string(object.key(member)) + "`", object.key_end(member)};
}

Failure missing_field(json::Value object, std::string_view key) {
  return fail(object, "missing field `" + std::string(key) + "`");
}

Failure unknown_variant(json::Value at, std::string_view spelling,
                        std::span<const std::string_view> spellings) {
  return fail(at, "unknown variant `" + std::string(spelling) + "`, expected " + one_of(spellings));
}

// Accepts either a plain string or a map whose single key is the spelling and whose value is null,
// so "a" and {"a": null} give the same index. With a repeated spelling the first one wins.
Built<std::size_t> variant(json::Value v, std::span<const std::string_view> spellings) {
  auto find = [&](std::string_view spelling) -> std::size_t {
    for (std::size_t i = 0; i < spellings.size(); ++i)
      if (spellings[i] == spelling) return i;
    // One past the last index means not found; both callers turn it into a failure, so it is not
    // returned as a result.
    return spellings.size();
  };
  if (v.kind() == json::Kind::String) {
    const std::size_t i = find(v.string());
    if (i == spellings.size()) return std::unexpected(unknown_variant(v, v.string(), spellings));
    return i;
  }
  if (v.kind() != json::Kind::Object) return std::unexpected(invalid_type(v, "string or map"));
  // Checked before key(0) and member(0) are used, so that there is a member to ask for.
  if (v.size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
  const std::size_t i = find(v.key(0));
  if (i == spellings.size()) {
    Failure f = unknown_variant(v, v.key(0), spellings);
    // unknown_variant set the offset to the end of the whole map; the key is what did not match,
    // so the offset moves to the key's end.
    f.offset = v.key_end(0);
    return std::unexpected(std::move(f));
  }
  if (v.member(0).kind() != json::Kind::Null)
    return std::unexpected(invalid_type(v.member(0), "unit"));
  // Reached only when the whole map form has been accepted; the failures above return before it.
  v.release();
  return i;
}

}  // namespace qel::base::record
