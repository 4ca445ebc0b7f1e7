/*
 * Turns metadata files into the client's typed records, refusing whatever breaks the expected
 * shape with an error that names the file and usually the field. `parse_envelope` comes first: it
 * parses the bytes, checks the `_type`, collects the signatures and produces the canonical bytes
 * of the `signed` object. The role parsers then take that object, each reading the common fields
 * through `parse_common` before its own, and share the helpers for keys, hashes and role
 * thresholds. Signatures, expiry and version order are not judged here; this code only extracts
 * them.
 */
#include "parse.hpp"

#include <cctype>
#include <optional>
#include <set>
#include <vector>

#include "crypto.hpp"
#include "qel/distribution/error.hpp"

namespace qel::distribution::tuf {

namespace {

using json::Kind;
using json::Value;

// Field access with errors that name the file and the field path.
class Reader {
 public:
  // Keeps its own copy of the file name, so the reader does not depend on the caller's view.
  Reader(std::string_view file) : file_(file) {}

  Error fail(std::string_view field, std::string_view text) const {
    return failure(file_, "field \"" + std::string(field) + "\" " + std::string(text));
  }

  // The member, or nothing when it is absent and not `required`.
  Expected<std::optional<Value>> member(Value object, std::string_view field, Kind kind,
                                      bool required = true) const {
    auto found = json::find(object, field);
    if (!found) {
      if (!required) return std::nullopt;
      return std::unexpected(fail(field, "is missing"));
    }
    // An optional field of the wrong type is still an error; `required` only excuses absence.
    if (found->kind() != kind) return std::unexpected(fail(field, "has the wrong type"));
    return found;
  }

  // Copies the text out of the tree, so the result outlives the document.
  Expected<std::string> string(Value object, std::string_view field) const {
    auto v = member(object, field, Kind::String);
    if (!v) return std::unexpected(v.error());
    return std::string((*v)->string());
  }

  // Reads an unsigned integer no smaller than `minimum`. Negative and fractional numbers are not
  // of kind U64 and fail as the wrong type.
  Expected<std::uint64_t> count(Value object, std::string_view field,
                              std::uint64_t minimum) const {
    auto v = member(object, field, Kind::U64);
    if (!v) return std::unexpected(v.error());
    std::uint64_t n = (*v)->u64();
    if (n < minimum) return std::unexpected(fail(field, "is below " + std::to_string(minimum)));
    return n;
  }

 private:
  std::string file_;
};

Expected<Signed> parse_common(const Reader& r, Value s) {
  Signed out;
  QEL_TRY_ASSIGN(auto spec, r.string(s, "spec_version"));
  auto dot = spec.find('.');
  // Only the major version counts: "1.0.31" gives "1" and passes, "10.0" gives "10" and fails.
  // Without a dot `find` returns `npos`, so the whole text is compared and a plain "1" passes too.
  if (spec.substr(0, dot) != "1") {
    return std::unexpected(r.fail("spec_version", "names unsupported version " + spec));
  }
  out.spec_version = spec;
  QEL_TRY_ASSIGN(auto version, r.count(s, "version", 1));
  out.version = version;
  QEL_TRY_ASSIGN(auto expires, r.string(s, "expires"));
  auto t = parse_time(expires);
  if (!t)
    return std::unexpected(r.fail("expires", "is not a time of the form YYYY-MM-DDTHH:MM:SSZ"));
  out.expires = *t;
  return out;
}

// Reads a map of algorithm names to digests. Names are not checked against the algorithms `Digest`
// knows, so an unfamiliar one is kept rather than refused.
Expected<Hashes> parse_hashes(const Reader& r, Value object, std::string_view field,
                            bool required) {
  QEL_TRY_ASSIGN(auto v, r.member(object, field, Kind::Object, required));
  Hashes out;
  // Since an empty object is refused just below, an empty result can only mean that an optional
  // field was absent.
  if (!v) return out;
  if (v->size() == 0) return std::unexpected(r.fail(field, "is empty"));
  for (std::size_t i = 0; i < v->size(); ++i) {
    const Value digest = v->member(i);
    if (digest.kind() != Kind::String)
      return std::unexpected(r.fail(field, "holds a digest that is not text"));
    std::string hex(digest.string());
    // `from_hex` accepts empty text, so emptiness needs its own test. The decoded bytes are
    // dropped; the call serves only as a check.
    if (!from_hex(hex) || hex.empty()) {
      return std::unexpected(r.fail(field, "holds a digest that is not hexadecimal"));
    }
    // `Digest::hex` writes lower case, so digests are brought to the same case to be comparable as
    // plain strings.
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace(std::string(v->key(i)), std::move(hex));
  }
  return out;
}

// Only `version` is mandatory. A missing `length` stays unset, which keeps it distinct from a
// stated length of 0.
Expected<MetaFile> parse_meta_file(const Reader& r, Value v) {
  MetaFile out;
  QEL_TRY_ASSIGN(auto version, r.count(v, "version", 1));
  out.version = version;
  QEL_TRY_ASSIGN(auto length, r.member(v, "length", Kind::U64, false));
  if (length) out.length = length->u64();
  QEL_TRY_ASSIGN(auto hashes, parse_hashes(r, v, "hashes", false));
  out.hashes = std::move(hashes);
  return out;
}

// Reads a map of key ids to keys. The shape of each entry is mandatory, with `keytype`, `scheme`
// and `keyval.public` all text, but whether the key itself can be used is not.
Expected<std::map<std::string, Key>> parse_keys(const Reader& r, Value keys) {
  std::map<std::string, Key> out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Value k = keys.member(i);
    if (k.kind() != Kind::Object)
      return std::unexpected(r.fail("keys", "holds a key that is not an object"));
    QEL_TRY_ASSIGN(auto keytype, r.string(k, "keytype"));
    QEL_TRY_ASSIGN(auto scheme, r.string(k, "scheme"));
    QEL_TRY_ASSIGN(auto keyval, r.member(k, "keyval", Kind::Object));
    QEL_TRY_ASSIGN(auto pub, r.string(*keyval, "public"));
    Key key{keytype, scheme, nullptr};
    // A failure here is deliberately not passed on: the entry stays with a null handle, so one
    // unsupported or malformed key does not sink the whole file. Code that uses `Key::key` must
    // test it for null.
    if (auto parsed = parse_public_key(keytype, scheme, pub)) key.key = std::move(*parsed);
    // Members arrive in byte order of their keys, the same order `std::map` uses, so the end is
    // always the right hint.
    out.emplace_hint(out.end(), std::string(keys.key(i)), std::move(key));
  }
  return out;
}

// Reads the key ids and threshold of one role; `role` is used only in error texts. Ids are not
// compared with the `keys` map, so an id may name a key that is not there.
Expected<RoleKeys> parse_role_keys(const Reader& r, Value v, std::string_view role) {
  RoleKeys out;
  QEL_TRY_ASSIGN(auto ids, r.member(v, "keyids", Kind::Array));
  // Holds views into the tree, which stays in place for the length of this call.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < ids->size(); ++i) {
    const Value id = ids->element(i);
    if (id.kind() != Kind::String)
      return std::unexpected(
          r.fail("keyids", "of role " + std::string(role) + " holds a non-text key id"));
    // `insert` reports false in `second` when the id was already there, so a list such as "a",
    // "b", "a" fails on its third entry.
    if (!seen.insert(id.string()).second) {
      return std::unexpected(r.fail(
          "keyids", "of role " + std::string(role) + " repeats key id " + std::string(id.string())));
    }
    out.keyids.emplace_back(id.string());
  }
  // A threshold of 0 would be met by no signatures at all, hence the minimum of 1.
  QEL_TRY_ASSIGN(auto threshold, r.count(v, "threshold", 1));
  out.threshold = threshold;
  return out;
}

}  // namespace

Error failure(std::string_view file, std::string_view text) {
  return Error{Error::Kind::Other, std::string(file) + ": " + std::string(text)};
}

// Opens a metadata file of the role `type`. The returned document points into `bytes`, so the
// caller must keep those alive as long as the envelope.
Expected<Envelope> parse_envelope(std::string_view bytes, std::string_view file,
                                std::string_view type) {
  auto doc = json::parse(bytes);
  if (!doc) return std::unexpected(failure(file, "not valid JSON: " + doc.error()));
  Reader r(file);
  const Value root = doc->root();
  if (root.kind() != Kind::Object) return std::unexpected(failure(file, "metadata is not a JSON object"));
  QEL_TRY_ASSIGN(auto signed_value, r.member(root, "signed", Kind::Object));
  QEL_TRY_ASSIGN(auto signatures, r.member(root, "signatures", Kind::Array));
  QEL_TRY_ASSIGN(auto actual_type, r.string(*signed_value, "_type"));
  // Checked before any signature is read, so that metadata of one role cannot be taken for
  // another, such as a snapshot handed in where a timestamp is expected.
  if (actual_type != type) {
    return std::unexpected(failure(
        file, "expected " + std::string(type) + " metadata, found \"" + actual_type + "\""));
  }
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < signatures->size(); ++i) {
    const Value s = signatures->element(i);
    if (s.kind() != Kind::Object) return std::unexpected(failure(file, "a signature is not an object"));
    QEL_TRY_ASSIGN(auto keyid, r.string(s, "keyid"));
    QEL_TRY_ASSIGN(auto sig, r.string(s, "sig"));
    // Each key id may sign once; a repeat makes the file invalid even if both signatures are
    // identical.
    if (!seen.insert(keyid).second) {
      return std::unexpected(failure(file, "two signatures carry key id " + keyid));
    }
    // Signatures are kept as raw bytes, the form `PublicKey::verify` takes. They are decoded here
    // but not verified.
    auto raw = from_hex(sig);
    if (!raw)
      return std::unexpected(failure(file, "signature of key " + keyid + " is not hexadecimal"));
    out.emplace_back(keyid, std::move(*raw));
  }
  // Signatures cover this re-encoded form and not the file's own bytes, so white space and member
  // order in the file do not affect them. A fractional number anywhere inside `signed` makes the
  // file unusable.
  auto canonical = json::canonical(*signed_value);
  if (!canonical) return std::unexpected(failure(file, canonical.error()));
  // The `signed` object lives in a block of the tree, which moving the document keeps.
  return Envelope{std::move(*doc), *signed_value, std::move(*canonical), std::move(out)};
}

Expected<Root> parse_root(Value s, std::string_view file) {
  Reader r(file);
  Root out;
  QEL_TRY_ASSIGN(auto common, parse_common(r, s));
  static_cast<Signed&>(out) = common;
  QEL_TRY_ASSIGN(auto consistent, r.member(s, "consistent_snapshot", Kind::Bool, false));
  // An absent field counts as false.
  out.consistent_snapshot = consistent && consistent->boolean();
  QEL_TRY_ASSIGN(auto keys, r.member(s, "keys", Kind::Object));
  QEL_TRY_ASSIGN(auto parsed_keys, parse_keys(r, *keys));
  out.keys = std::move(parsed_keys);
  QEL_TRY_ASSIGN(auto roles, r.member(s, "roles", Kind::Object));
  // Looking up each role by name proves that all four are present. As the reader refuses duplicate
  // keys, the size check after the loop then proves that there are no others.
  for (const char* name : {"root", "timestamp", "snapshot", "targets"}) {
    QEL_TRY_ASSIGN(auto role, r.member(*roles, name, Kind::Object));
    QEL_TRY_ASSIGN(auto keys_of_role, parse_role_keys(r, *role, name));
    out.roles.emplace(name, std::move(keys_of_role));
  }
  if (roles->size() != 4)
    return std::unexpected(r.fail("roles", "names roles other than the four top-level roles"));
  return out;
}

Expected<Timestamp> parse_timestamp(Value s, std::string_view file) {
  Reader r(file);
  Timestamp out;
  QEL_TRY_ASSIGN(auto common, parse_common(r, s));
  static_cast<Signed&>(out) = common;
  QEL_TRY_ASSIGN(auto meta, r.member(s, "meta", Kind::Object));
  // One member that is found under this name means exactly this entry. The lookup here ignores the
  // kind, which `member` checks next.
  if (meta->size() != 1 || !json::find(*meta, "snapshot.json")) {
    return std::unexpected(r.fail("meta", "must hold exactly \"snapshot.json\""));
  }
  QEL_TRY_ASSIGN(auto snapshot, r.member(*meta, "snapshot.json", Kind::Object));
  QEL_TRY_ASSIGN(auto meta_file, parse_meta_file(r, *snapshot));
  out.snapshot = std::move(meta_file);
  return out;
}

// Keeps every entry of `meta`, not just the required one, so delegated roles' files are recorded
// as well.
Expected<Snapshot> parse_snapshot(Value s, std::string_view file) {
  Reader r(file);
  Snapshot out;
  QEL_TRY_ASSIGN(auto common, parse_common(r, s));
  static_cast<Signed&>(out) = common;
  QEL_TRY_ASSIGN(auto meta, r.member(s, "meta", Kind::Object));
  for (std::size_t i = 0; i < meta->size(); ++i) {
    const std::string name(meta->key(i));
    const Value v = meta->member(i);
    if (v.kind() != Kind::Object)
      return std::unexpected(r.fail("meta", "entry " + name + " is not an object"));
    QEL_TRY_ASSIGN(auto meta_file, parse_meta_file(r, v));
    out.meta.emplace_hint(out.meta.end(), name, std::move(meta_file));
  }
  // Checked after the loop, once all entries have been read and found well formed.
  if (!out.meta.contains("targets.json")) {
    return std::unexpected(r.fail("meta", "lacks \"targets.json\""));
  }
  return out;
}

// Reads the target list and, if present, the delegations. An empty `targets` object is valid and
// gives an empty map.
Expected<Targets> parse_targets(Value s, std::string_view file) {
  Reader r(file);
  Targets out;
  QEL_TRY_ASSIGN(auto common, parse_common(r, s));
  static_cast<Signed&>(out) = common;
  QEL_TRY_ASSIGN(auto targets, r.member(s, "targets", Kind::Object));
  for (std::size_t i = 0; i < targets->size(); ++i) {
    const Value v = targets->member(i);
    if (v.kind() != Kind::Object)
      return std::unexpected(r.fail("targets", "entry " + std::string(targets->key(i)) + " is not an object"));
    TargetFile t;
    QEL_TRY_ASSIGN(auto length, r.member(v, "length", Kind::U64));
    t.length = length->u64();
    // Unlike in `parse_meta_file`, hashes are mandatory, so each target has at least one digest.
    QEL_TRY_ASSIGN(auto hashes, parse_hashes(r, v, "hashes", true));
    t.hashes = std::move(hashes);
    out.targets.emplace_hint(out.targets.end(), targets->key(i), std::move(t));
  }
  QEL_TRY_ASSIGN(auto delegations, r.member(s, "delegations", Kind::Object, false));
  if (delegations) {
    Delegations d;
    QEL_TRY_ASSIGN(auto keys, r.member(*delegations, "keys", Kind::Object));
    QEL_TRY_ASSIGN(auto parsed_keys, parse_keys(r, *keys));
    d.keys = std::move(parsed_keys);
    QEL_TRY_ASSIGN(auto roles, r.member(*delegations, "roles", Kind::Array));
    // Delegated roles form an array and keep their order from the file in the vector.
    for (std::size_t i = 0; i < roles->size(); ++i) {
      const Value role = roles->element(i);
      if (role.kind() != Kind::Object)
        return std::unexpected(r.fail("delegations", "holds a role that is not an object"));
      DelegatedRole dr;
      QEL_TRY_ASSIGN(auto name, r.string(role, "name"));
      dr.name = name;
      QEL_TRY_ASSIGN(auto role_keys, parse_role_keys(r, role, name));
      dr.keys = std::move(role_keys);
      QEL_TRY_ASSIGN(auto terminating, r.member(role, "terminating", Kind::Bool));
      dr.terminating = terminating->boolean();
      QEL_TRY_ASSIGN(auto paths, r.member(role, "paths", Kind::Array, false));
      QEL_TRY_ASSIGN(auto prefixes, r.member(role, "path_hash_prefixes", Kind::Array, false));
      // Equal answers mean both lists are present or both are missing, and either case is refused.
      // From here on exactly one is set, which the two choices below rely on.
      if (paths.has_value() == prefixes.has_value()) {
        return std::unexpected(r.fail(
            "delegations", "role " + name + " needs exactly one of paths and path_hash_prefixes"));
      }
      const Value list = paths ? *paths : *prefixes;
      auto& into = paths ? dr.paths : dr.path_hash_prefixes;
      // An empty list is accepted and leaves the chosen vector empty.
      for (std::size_t j = 0; j < list.size(); ++j) {
        const Value p = list.element(j);
        if (p.kind() != Kind::String)
          return std::unexpected(
              r.fail("delegations", "role " + name + " holds a path that is not text"));
        into.emplace_back(p.string());
      }
      d.roles.push_back(std::move(dr));
    }
    out.delegations = std::move(d);
  }
  return out;
}

// Accepts one fixed layout only: no fractions, no offsets, upper-case T and Z. The length is
// tested first, which keeps the indexing that follows in range.
std::optional<Time> parse_time(std::string_view t) {
  // 0123456789012345678 9
  // YYYY-MM-DDTHH:MM:SSZ
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':' || t[19] != 'Z') {
    return std::nullopt;
  }
  // Reads `len` digits from position `at`. Signs and spaces are refused, as only 0 to 9 pass.
  auto number = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
       s = number(17, 2);
  // A leap second written as 60 is refused. Month and day are left to `date.ok()`, which knows
  // month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*y),
                                   std::chrono::month(static_cast<unsigned>(*mo)),
                                   std::chrono::day(static_cast<unsigned>(*d))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*h) + std::chrono::minutes(*mi) +
         std::chrono::seconds(*s);
}

std::string format_time(Time time) {
  // Rounds down rather than towards zero, so the rest is never negative. One second before the
  // epoch becomes day -1 plus 86399 seconds, printed as 1969-12-31T23:59:59Z.
  auto days = std::chrono::floor<std::chrono::days>(time);
  std::chrono::year_month_day date(days);
  std::chrono::hh_mm_ss hms(time - days);
  char out[32];
  // For years 0 to 9999 this writes the 20 characters that `parse_time` accepts, so the two are
  // inverses over that range.
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return out;
}

}  // namespace qel::distribution::tuf
