#include "json.hpp"

#include <vector>

#include "qel/distribution/base/utf8.hpp"

namespace qel::distribution::tuf::json {

namespace {

// Real metadata nests a few levels; the bound keeps hostile input from exhausting the
// stack in the canonical writer, which recurses.
constexpr std::size_t kMaxDepth = 128;

// Builds the tree like the library's own DOM parser, but refuses a key that an
// object already holds (the library would silently keep the last one).
class StrictBuilder final : public nlohmann::json_sax<Value> {
 public:
  explicit StrictBuilder(Value& root) : root_(root) {}

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool v) override { return put(Value(v)); }
  bool number_integer(number_integer_t v) override { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
  bool string(string_t& v) override { return put(Value(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override {
    if (stack_.size() >= kMaxDepth) return too_deep();
    Value* v = place(Value::object());
    if (v == nullptr) return false;
    stack_.push_back(v);
    return true;
  }
  bool key(string_t& k) override {
    Value& object = *stack_.back();
    if (object.contains(k)) return fail("duplicate key \"" + k + "\"");
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (stack_.size() >= kMaxDepth) return too_deep();
    Value* v = place(Value::array());
    if (v == nullptr) return false;
    stack_.push_back(v);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The library quotes the bytes it last read, which need not be UTF-8.
    if (error_.empty()) error_ = distribution::repair_utf8(e.what());
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool put(Value v) { return place(std::move(v)) != nullptr; }

  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Value& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }

  bool too_deep() { return fail("nested deeper than " + std::to_string(kMaxDepth) + " levels"); }

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  Value& root_;
  std::vector<Value*> stack_;
  std::string key_;
  std::string error_;
};

void put_string(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

bool put_canonical(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      out += "null";
      return true;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return true;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return true;
    case Value::value_t::string:
      put_string(out, v.get_ref<const std::string&>());
      return true;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (!put_canonical(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case Value::value_t::object: {
      // The library's object is a std::map: iteration is already in byte order.
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        put_string(out, k);
        out += ':';
        if (!put_canonical(out, e)) return false;
      }
      out += '}';
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view bytes) {
  Value root;
  StrictBuilder builder(root);
  bool ok = false;
  try {
    ok =
        Value::sax_parse(bytes.begin(), bytes.end(), &builder, nlohmann::json::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::exception& e) {
    return std::unexpected(distribution::repair_utf8(e.what()));
  }
  if (!ok) return std::unexpected(builder.error().empty() ? "invalid JSON" : builder.error());
  return root;
}

std::expected<std::string, std::string> canonical(const Value& value) {
  std::string out;
  if (!put_canonical(out, value)) {
    return std::unexpected(std::string("non-integer number has no canonical form"));
  }
  return out;
}

}  // namespace qel::distribution::tuf::json
