/*
 * Parses JSON text by recursive descent into a tree of nodes, and gives read access to that tree.
 * Document::read builds a Document and lets a Reader fill its root; finished items wait on two
 * shared stacks until their container closes, then move into one block owned by its node. Strings
 * point into the source text, or into strings the Document holds when escapes had to be decoded,
 * so the text must outlive the Document. The mode sets the nesting limits and decides between
 * sorted members with unique keys and source order with recorded end offsets. Document's
 * destructor frees the blocks, and Value::release can free a subtree earlier.
 */
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <vector>

#include "qel/base/json/value.hpp"
#include "qel/base/utf8.hpp"

namespace qel::base::json {

using detail::Member;
using detail::Node;

namespace {

// This limit and the next cap the depth of any value, scalars included, with the root at depth 0.
// At 64, a number inside 64 nested arrays is accepted, and one inside 65 is refused.
constexpr unsigned kStrictDepth = 64;
constexpr unsigned kStoredDepth = 128;
// Counts open containers only: the root container is level 1, so the 129th nested one is refused
// while a scalar inside the 128th still reads.
constexpr unsigned kSignedContainers = 128;
// Objects up to this many members look for a repeated key by scanning; larger ones
// keep an ordered set of their keys, so that a huge object cannot make the check
// quadratic, nor can keys chosen for one hash value.
constexpr std::size_t kLinearKeyScan = 16;

Node make(Kind kind) {
  // Zero-initialising leaves the pointers null and the size 0, so a container node that never gets
  // a block is freed as a no-op.
  Node n{};
  n.kind = static_cast<std::uint64_t>(kind);
  return n;
}

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Frees the blocks below `node` that have not been released yet.
void free_children(Node& node) {
  const auto kind = static_cast<Kind>(node.kind);
  if (kind == Kind::Array && node.elements) {
    // Children go first, because their nodes live inside the block that is deleted next. Any end
    // offsets share that block and need no separate delete.
    for (std::uint64_t i = 0; i < node.size; ++i) free_children(node.elements[i]);
    ::operator delete(node.elements);
  } else if (kind == Kind::Object && node.members) {
    for (std::uint64_t i = 0; i < node.size; ++i) free_children(node.members[i].value);
    ::operator delete(node.members);
  } else {
    // Scalars, strings and empty containers own no block. Returning here also keeps a string's
    // size from being reset below.
    return;
  }
  // The node now reads as an empty container, so the Document's destructor can visit it after an
  // early release without deleting the block twice.
  node.elements = nullptr;
  node.size = 0;
}

}  // namespace

// Recursive descent over the text. Failures record a message and the offset that
// the position is computed from; the first failure ends the read.
class Reader {
 public:
  // Keeps a reference to the document and raw pointers into the text, so both must outlive the
  // reader.
  Reader(Document& doc, std::string_view text)
      : doc_(doc),
        begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        stored_(doc.mode_ == Mode::Stored),
        signed_(doc.mode_ == Mode::Signed),
        // Signed mode bounds containers alone, in `value`.
        limit_(stored_ ? kStoredDepth : signed_ ? std::numeric_limits<unsigned>::max() : kStrictDepth) {}

  // After a failure, the stacks still own the blocks of the containers read so far.
  ~Reader() {
    // After a successful read both stacks are empty, since each container cuts them back to its
    // own mark, and these loops do nothing.
    for (Node& n : elements_) free_children(n);
    for (Member& m : members_) free_children(m.value);
  }
  // A copy would hold the same block pointers on its stacks and free them a second time.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Call once per reader. The root's end is taken before trailing whitespace is skipped, so it
  // lies just past the value's last byte. On trailing characters the root is already in the
  // document, whose destructor frees it.
  bool run() {
    if (!value(doc_.root_, 0)) return false;
    doc_.root_end_ = offset();
    skip_ws();
    if (p_ != end_) return fail_peek("trailing characters");
    return true;
  }

  // Meaningful only after run() has returned false. The offset becomes a line and column here, so
  // the text is scanned for newlines only when a read fails.
  JsonError error() const {
    if (unplaced_) return {message_, std::nullopt};
    return {message_, doc_.position(error_offset_)};
  }

 private:
  std::uint64_t offset() const { return static_cast<std::uint64_t>(p_ - begin_); }

  // Always returns false, so that a caller can record the failure and unwind in a single return
  // statement.
  bool fail_at(const char* message, std::uint64_t at) {
    message_ = message;
    error_offset_ = at;
    return false;
  }
  // At the byte being looked at (counted as read), or at the end of the text.
  bool fail_peek(const char* message) {
    return fail_at(message, p_ < end_ ? offset() + 1 : offset());
  }
  bool fail_here(const char* message) { return fail_at(message, offset()); }

  void skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }

  // Reads one value after optional whitespace and leaves the cursor just past it. `out` is written
  // only on success, so a caller that sees false holds no block through it and can drop its node.
  bool value(Node& out, unsigned depth) {
    if (depth > limit_)
      return fail_peek(stored_ ? "recursion limit exceeded" : "JSON nesting limit exceeded");
    skip_ws();
    if (p_ == end_) return fail_here("EOF while parsing a value");
    switch (*p_) {
      case 'n':
        return word("null", out, make(Kind::Null));
      case 't': {
        Node n = make(Kind::Bool);
        n.b = true;
        return word("true", out, n);
      }
      case 'f': {
        Node n = make(Kind::Bool);
        n.b = false;
        return word("false", out, n);
      }
      case '"': {
        std::string_view s;
        if (!string(s)) return false;
        out = make(Kind::String);
        out.s = s.data();
        out.size = s.size();
        return true;
      }
      case '[':
        // The depth equals the number of containers already open, so depth 127 opens the 128th and
        // depth 128 is refused.
        if (signed_ && depth >= kSignedContainers) return too_many_containers();
        return array(out, depth);
      case '{':
        if (signed_ && depth >= kSignedContainers) return too_many_containers();
        return object(out, depth);
      default:
        if (*p_ == '-' || is_digit(*p_)) return number(out);
        return fail_peek("expected value");
    }
  }

  bool too_many_containers() {
    message_ = "nested deeper than " + std::to_string(kSignedContainers) + " levels";
    unplaced_ = true;
    return false;
  }

  // The caller's switch has already matched the first letter. Only the word's own length is
  // checked: in `nullx` the word succeeds, and the `x` is refused by whatever reads next.
  bool word(std::string_view w, Node& out, Node n) {
    ++p_;
    for (std::size_t i = 1; i < w.size(); ++i, ++p_) {
      if (p_ == end_) return fail_here("EOF while parsing a value");
      if (*p_ != w[i]) return fail_peek("expected ident");
    }
    out = n;
    return true;
  }

  // Scans the literal by JSON's grammar first, then picks a kind. Non-negative integers up to
  // 2^64-1 become U64, negative ones down to -2^63 become I64, and everything else, including
  // larger integers, becomes Double.
  bool number(Node& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) {
      ++p_;
      if (p_ == end_) return fail_here("EOF while parsing a value");
    }
    std::uint64_t magnitude = 0;
    bool overflow = false;
    const char* int_start = p_;
    if (*p_ == '0') {
      ++p_;
      // JSON allows no leading zeros, so `01` is refused while `0`, `0.5` and `0e1` pass.
      if (p_ < end_ && is_digit(*p_)) return fail_peek("invalid number");
    } else if (is_digit(*p_)) {
      while (p_ < end_ && is_digit(*p_)) {
        const std::uint64_t d = static_cast<std::uint64_t>(*p_ - '0');
        // Tests before multiplying, since unsigned arithmetic wraps silently. With
        // 1844674407370955161 read so far, a next digit of 5 still fits in 64 bits and 6 does not.
        // The wrapped magnitude is not used afterwards; the literal is converted as a double.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        magnitude = magnitude * 10 + d;
        ++p_;
      }
    } else {
      return fail_peek("invalid number");
    }
    const std::size_t int_digits = static_cast<std::size_t>(p_ - int_start);
    bool integer = true;
    const char* frac_start = nullptr;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      frac_start = p_;
      if (p_ == end_) return fail_here("EOF while parsing a value");
      if (!is_digit(*p_)) return fail_peek("invalid number");
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    const char* frac_end = p_;
    std::int64_t exponent = 0;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      bool exp_negative = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) exp_negative = *p_++ == '-';
      if (p_ == end_) return fail_here("EOF while parsing a value");
      if (!is_digit(*p_)) return fail_peek("invalid number");
      while (p_ < end_ && is_digit(*p_)) {
        // Further digits are skipped once the exponent reaches a billion. It therefore stays below
        // 10^10, which cannot overflow the integer or the sum with the digit count below, yet is
        // still consumed to its end.
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p_ - '0');
        ++p_;
      }
      if (exp_negative) exponent = -exponent;
    }
    if (integer && !overflow) {
      // `-0` ends up here as unsigned 0; only a form with a fraction or exponent, such as `-0.0`,
      // keeps its sign.
      if (!negative || magnitude == 0) {
        out = make(Kind::U64);
        out.u = magnitude;
        return true;
      }
      if (magnitude <= std::uint64_t{1} << 63) {
        out = make(Kind::I64);
        // Negating in unsigned arithmetic covers the lowest value: for a magnitude of 2^63 the
        // result is 2^63 again, which converts to -2^63.
        out.i = static_cast<std::int64_t>(0 - magnitude);
        return true;
      }
    }
    double d = 0;
    // from_chars ignores the locale and takes the leading minus itself, so the whole literal is
    // passed. It must stop exactly where the scan above stopped.
    const auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range) {
      // Out of range both ways: decide by the decimal magnitude of the literal.
      // Overflow is refused; underflow reads as zero of the literal's sign.
      std::int64_t magnitude_exp;
      // Estimates the power of ten: the count of integer digits, or minus the zeros after the
      // point when the integer part is 0. `1e400` gives 1 + 400, which is above 0 and refused;
      // `0.001e-400` gives -2 - 400 and reads as zero.
      if (int_digits > 1 || *int_start != '0') {
        magnitude_exp = static_cast<std::int64_t>(int_digits);
      } else {
        std::int64_t zeros = 0;
        const char* q = frac_start;
        while (q && q < frac_end && *q == '0') ++zeros, ++q;
        magnitude_exp = -zeros;
      }
      if (magnitude_exp + exponent > 0) return fail_here("number out of range");
      // from_chars leaves its output unchanged when out of range, so the signed zero is set here.
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != p_) {
      return fail_here("invalid number");
    }
    // Infinity minus itself and NaN minus itself are both NaN, which compares unequal to 0; any
    // finite value gives 0.
    if (d - d != 0) return fail_here("invalid number");  // not finite
    out = make(Kind::Double);
    out.d = d;
    return true;
  }

  // Reads a string starting at its opening quote. The result points into the text
  // when nothing needed decoding, else into the document's decoded strings.
  bool string(std::string_view& result) {
    ++p_;
    const char* chunk = p_;
    bool decoding = false;
    bool bad_utf8 = false;
    scratch_.clear();
    while (true) {
      if (p_ == end_) return fail_here("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        // Malformed UTF-8 is reported only at the closing quote, so a bad escape, a control
        // character or the end of the text inside the same string takes precedence.
        if (bad_utf8) return fail_here("invalid unicode code point");
        if (!decoding) {
          result = std::string_view(chunk, static_cast<std::size_t>(p_ - chunk));
        } else {
          scratch_.append(chunk, static_cast<std::size_t>(p_ - chunk));
          // Nodes and keys keep views into this stored string, so strings already held must not
          // move when more are added.
          doc_.decoded_.push_back(scratch_);
          result = doc_.decoded_.back();
        }
        ++p_;
        return true;
      }
      if (c == '\\') {
        // Copies the plain run before the backslash; a new run starts after the escape. For
        // `ab\ncd` the scratch receives `ab`, the newline, then `cd` at the closing quote.
        scratch_.append(chunk, static_cast<std::size_t>(p_ - chunk));
        decoding = true;
        ++p_;
        if (!escape()) return false;
        chunk = p_;
        continue;
      }
      if (c < 0x20) {
        // Steps over the byte first, so that the reported position counts it.
        ++p_;
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      const std::size_t len = base::utf8_sequence(
          reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
      if (len == 0) {
        bad_utf8 = true;
        // A length of 0 marks a malformed sequence. Moving on by a single byte keeps the scan
        // going, so a closing quote right after it is still seen.
        ++p_;
      } else {
        p_ += len;
      }
    }
  }

  // Reads exactly four hex digits of either case. Each byte is consumed before it is checked, so
  // an error offset counts the offending byte.
  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail_here("EOF while parsing a string");
      const char c = *p_++;
      std::uint32_t v;
      if (c >= '0' && c <= '9')
        v = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v = static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return fail_here("invalid escape");
      out = out * 16 + v;
    }
    return true;
  }

  // After a backslash: decodes one escape into the scratch string.
  bool escape() {
    if (p_ == end_) return fail_here("EOF while parsing a string");
    const char c = *p_++;
    switch (c) {
      case '"':
        scratch_ += '"';
        return true;
      case '\\':
        scratch_ += '\\';
        return true;
      case '/':
        scratch_ += '/';
        return true;
      case 'b':
        scratch_ += '\b';
        return true;
      case 'f':
        scratch_ += '\f';
        return true;
      case 'n':
        scratch_ += '\n';
        return true;
      case 'r':
        scratch_ += '\r';
        return true;
      case 't':
        scratch_ += '\t';
        return true;
      case 'u':
        break;
      default:
        return fail_here("invalid escape");
    }
    std::uint32_t first;
    if (!hex4(first)) return false;
    // A low surrogate is valid only as the second half of a pair, so it is refused when it comes
    // first.
    if (first >= 0xDC00 && first <= 0xDFFF)
      return fail_here("lone leading surrogate in hex escape");
    if (first < 0xD800 || first > 0xDBFF) {
      base::append_utf8(scratch_, first);
      return true;
    }
    for (const char expected : {'\\', 'u'}) {
      if (p_ == end_) return fail_here("EOF while parsing a string");
      if (*p_++ != expected) return fail_here("unexpected end of hex escape");
    }
    std::uint32_t second;
    if (!hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF)
      return fail_here("lone leading surrogate in hex escape");
    base::append_utf8(scratch_,
                                      (((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
    return true;
  }

  // After an element or member: a comma and the start of another (`more`), or the
  // closing bracket, which is left for the caller to consume.
  bool separator(char close, const char* eof, const char* expected, bool& more) {
    skip_ws();
    if (p_ == end_) return fail_here(eof);
    if (*p_ == close) {
      more = false;
      return true;
    }
    if (*p_ != ',') return fail_peek(expected);
    ++p_;
    skip_ws();
    if (p_ == end_) return fail_here("EOF while parsing a value");
    if (*p_ == close) return fail_peek("trailing comma");
    more = true;
    return true;
  }

  // Moves the items a container pushed since `mark` into its own block, followed in
  // stored mode by their end offsets (`per_item` of them for each item).
  template <class Item>
  Item* block(std::vector<Item>& items, std::vector<std::uint64_t>& ends, std::size_t mark,
              std::size_t per_item) {
    // Nested containers have already cut the stacks back to their own marks, so everything above
    // `mark` belongs to the container being closed.
    const std::size_t n = items.size() - mark;
    if (n == 0) return nullptr;
    const std::size_t end_count = stored_ ? n * per_item : 0;
    auto* out =
        static_cast<Item*>(::operator new(n * sizeof(Item) + end_count * sizeof(std::uint64_t)));
    // A bytewise copy hands over ownership of the child blocks; the resize that follows drops the
    // stack entries without freeing anything.
    std::memcpy(out, items.data() + mark, n * sizeof(Item));
    items.resize(mark);
    if (stored_) {
      // The offsets start right after the last item, where Value finds them again from the item
      // pointer and the node's size. Three elements thus take three nodes followed by three 64-bit
      // offsets.
      std::memcpy(reinterpret_cast<std::uint64_t*>(out + n), ends.data() + mark * per_item,
                  end_count * sizeof(std::uint64_t));
      ends.resize(mark * per_item);
    }
    return out;
  }

  bool array(Node& out, unsigned depth) {
    ++p_;
    // The stack is shared with the enclosing arrays, so remembering its height is what separates
    // this array's elements from theirs.
    const std::size_t mark = elements_.size();
    skip_ws();
    if (p_ == end_) return fail_here("EOF while parsing a list");
    for (bool more = *p_ != ']'; more;) {
      Node child;
      if (!value(child, depth + 1)) return false;
      elements_.push_back(child);
      // Recorded before the separator skips whitespace, so the offset is just past the element's
      // last byte.
      if (stored_) element_ends_.push_back(offset());
      if (!separator(']', "EOF while parsing a list", "expected `,` or `]`", more)) return false;
    }
    ++p_;
    out = make(Kind::Array);
    out.size = elements_.size() - mark;
    out.elements = block(elements_, element_ends_, mark, 1);
    return true;
  }

  bool object(Node& out, unsigned depth) {
    ++p_;
    const std::size_t mark = members_.size();
    std::set<std::string_view> keys;  // only for large objects
    skip_ws();
    if (p_ == end_) return fail_here("EOF while parsing an object");
    for (bool more = *p_ != '}'; more;) {
      if (*p_ != '"') return fail_peek("key must be a string");
      std::string_view key;
      if (!string(key)) return false;
      // Checked before the colon and the value are read, so a repeated key is reported ahead of
      // any error that follows it. Stored mode keeps duplicates.
      if (!stored_ && !unique_key(key, mark, keys)) return false;
      const std::uint64_t key_end = offset();
      skip_ws();
      if (p_ == end_) return fail_here("EOF while parsing an object");
      if (*p_ != ':') return fail_peek("expected `:`");
      ++p_;
      Member m{key.data(), key.size(), {}};
      if (!value(m.value, depth + 1)) return false;
      // Pushed only once its value is complete, so members of nested objects never mix with this
      // object's, and a failed value leaves nothing to free.
      members_.push_back(m);
      if (stored_) {
        // Two offsets per member, key end then value end; the accessors' 2 * i and 2 * i + 1
        // depend on this order.
        member_ends_.push_back(key_end);
        member_ends_.push_back(offset());
      }
      if (!separator('}', "EOF while parsing an object", "expected `,` or `}`", more)) return false;
    }
    ++p_;
    if (!stored_) {
      // Keys are unique here, so the unstable sort still has a single result, ordered by unsigned
      // byte value. Stored mode must not sort, as its offsets match the members by index.
      std::sort(members_.begin() + static_cast<std::ptrdiff_t>(mark), members_.end(),
                [](const Member& a, const Member& b) {
                  return std::string_view(a.key, a.key_size) < std::string_view(b.key, b.key_size);
                });
    }
    out = make(Kind::Object);
    out.size = members_.size() - mark;
    out.members = block(members_, member_ends_, mark, 2);
    return true;
  }

  bool unique_key(std::string_view key, std::size_t mark, std::set<std::string_view>& keys) {
    const std::size_t count = members_.size() - mark;
    bool repeated = false;
    if (count < kLinearKeyScan) {
      for (std::size_t i = mark; i < members_.size() && !repeated; ++i)
        repeated = std::string_view(members_[i].key, members_[i].key_size) == key;
    } else {
      // The set is filled when the 17th key arrives, from the 16 members already pushed. From then
      // on it is never empty, and each later key costs one insertion.
      if (keys.empty())
        for (std::size_t i = mark; i < members_.size(); ++i)
          keys.emplace(members_[i].key, members_[i].key_size);
      repeated = !keys.insert(key).second;
    }
    if (!repeated) return true;
    if (signed_) {
      message_ = "duplicate key \"";
      message_.append(key);
      message_ += '"';
      unplaced_ = true;
      return false;
    }
    message_ = "duplicate JSON key: ";
    message_.append(key);
    // This is the offset just after the key's closing quote.
    error_offset_ = offset();
    return false;
  }

  Document& doc_;
  const char* begin_;
  const char* p_;
  const char* end_;
  bool stored_;
  bool signed_;
  unsigned limit_;
  // The two item stacks are shared by all open containers. In stored mode element_ends_ holds one
  // entry per element and member_ends_ two per member, so one mark serves both an item stack and
  // its offsets.
  std::vector<Node> elements_;
  std::vector<Member> members_;
  std::vector<std::uint64_t> element_ends_;
  std::vector<std::uint64_t> member_ends_;
  std::string scratch_;
  std::string message_;
  std::uint64_t error_offset_ = 0;
  bool unplaced_ = false;  // the failure carries no position
};

// The node must be an array and `i` below its size; neither is checked. A null `end_` means that
// no offsets were stored, and it is passed on as null so that no child looks for them behind its
// block.
Value Value::element(std::size_t i) const {
  return Value(
      &node_->elements[i],
      end_ ? reinterpret_cast<const std::uint64_t*>(node_->elements + node_->size) + i : nullptr);
}

std::string_view Value::key(std::size_t i) const {
  const Member& m = node_->members[i];
  return {m.key, static_cast<std::size_t>(m.key_size)};
}

Value Value::member(std::size_t i) const {
  // The extra 1 skips the key's end, so the child points at the end of its own value.
  return Value(
      &node_->members[i].value,
      end_ ? reinterpret_cast<const std::uint64_t*>(node_->members + node_->size) + 2 * i + 1
           : nullptr);
}

std::optional<std::uint64_t> Value::end() const {
  if (!end_) return std::nullopt;
  return *end_;
}

std::optional<std::uint64_t> Value::key_end(std::size_t i) const {
  if (!end_) return std::nullopt;
  return reinterpret_cast<const std::uint64_t*>(node_->members + node_->size)[2 * i];
}

// Frees everything below this node and leaves it as an empty container; Values taken from its
// descendants dangle afterwards. The node's own end offset stays readable, as it is not stored in
// the freed block.
void Value::release() const {
  free_children(*node_);
}

std::expected<Document, JsonError> Document::read(std::string_view text, Mode mode) {
  // Declared before the reader so that it is destroyed after it. On failure the reader frees its
  // unfinished items and the document frees its root, if one was set.
  Document doc(text, mode);
  Reader reader(doc, text);
  if (!reader.run()) return std::unexpected(reader.error());
  return doc;
}

Document::Document(Document&& other) noexcept
    : text_(other.text_),
      mode_(other.mode_),
      root_(other.root_),
      root_end_(other.root_end_),
      decoded_(std::move(other.decoded_)) {
  // The blocks now belong to the new document; a null root gives the old one's destructor nothing
  // to free.
  other.root_ = make(Kind::Null);
}

Document::~Document() {
  free_children(root_);
}

JsonError::Position Document::position(std::uint64_t offset) const {
  return position_in(text_, offset);
}

JsonError::Position position_in(std::string_view text, std::uint64_t offset) {
  offset = std::min<std::uint64_t>(offset, text.size());
  JsonError::Position pos{1, 0};
  std::uint64_t line_start = 0;
  for (std::uint64_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = offset - line_start;
  return pos;
}

}  // namespace qel::base::json
