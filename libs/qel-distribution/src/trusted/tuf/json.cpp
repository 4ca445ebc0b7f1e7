#include "json.hpp"

#include <new>
#include <vector>

#include "qel/distribution/base/json/value.hpp"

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
  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception&) override {
    refused_at_ = byte;
    return false;
  }

  // The builder's own refusal, if it made one.
  const std::string& error() const { return error_; }
  // Where the library stopped at a syntax error: the count of bytes it read.
  std::size_t refused_at() const { return refused_at_; }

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
  std::size_t refused_at_ = 0;
};

// What is wrong with text the library refused. Its own texts name its exception types
// and quote raw bytes, so the refusal is told by the reader every other document goes
// through, in the same words and with the line and column; should that reader accept
// what the library did not, the library's stopping place is given instead.
std::string refusal(std::string_view bytes, std::size_t refused_at) {
  auto read = distribution::json::Document::read(bytes, distribution::json::Mode::Stored);
  if (!read) return read.error().display();
  return JsonError{"invalid JSON", distribution::json::position_in(bytes, refused_at)}.display();
}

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
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("too large to hold in memory"));
  } catch (const std::exception&) {
    return std::unexpected(refusal(bytes, bytes.size()));
  }
  if (!ok) return std::unexpected(builder.error().empty() ? refusal(bytes, builder.refused_at()) : builder.error());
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
