// libFuzzer target for the update-framework client's metadata reading: the strict JSON
// parser, canonical JSON, the envelope and the four role parsers, and the trusted
// set's bootstrap (parse, then signature checks).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tuf/trusted_set.hpp"
#include "tuf/json.hpp"
#include "tuf/parse.hpp"

using namespace qel::distribution::tuf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto value = json::parse(bytes)) (void)json::canonical(value->root());
  for (const char* type : {"root", "timestamp", "snapshot", "targets"}) {
    auto envelope = parse_envelope(bytes, "fuzz.json", type);
    if (!envelope) continue;
    std::string_view t = type;
    if (t == "root") (void)parse_root(envelope->signed_value, "fuzz.json");
    if (t == "timestamp") (void)parse_timestamp(envelope->signed_value, "fuzz.json");
    if (t == "snapshot") (void)parse_snapshot(envelope->signed_value, "fuzz.json");
    if (t == "targets") (void)parse_targets(envelope->signed_value, "fuzz.json");
  }
  (void)TrustedSet::create(bytes, Time{});
  return 0;
}
