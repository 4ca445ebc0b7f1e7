// Internal: reading metadata files into the client's records. Every failure names
// the file and the field.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "qel/base/json/value.hpp"
#include "qel/base/json/writer.hpp"

#include "json.hpp"
#include "tuf/metadata.hpp"

namespace qel::distribution::tuf {

// One metadata file: its parsed tree (which points into the file's bytes, so that
// both must outlive the envelope), its `signed` object, the canonical bytes the
// signatures cover, and the signatures (key id, raw signature bytes) in file order.
struct Envelope {
  base::json::Document document;
  base::json::Value signed_value;
  std::string canonical;
  std::vector<std::pair<std::string, std::string>> signatures;
};

// "{file}: {text}"
Error failure(std::string_view file, std::string_view text);

// Parses the envelope and checks that `_type` is `type`.
Expected<Envelope> parse_envelope(std::string_view bytes, std::string_view file,
                                std::string_view type);

Expected<Root> parse_root(base::json::Value signed_value, std::string_view file);
Expected<Timestamp> parse_timestamp(base::json::Value signed_value, std::string_view file);
Expected<Snapshot> parse_snapshot(base::json::Value signed_value, std::string_view file);
Expected<Targets> parse_targets(base::json::Value signed_value, std::string_view file);

// "YYYY-MM-DDTHH:MM:SSZ"; the text of a time in that form.
std::optional<Time> parse_time(std::string_view text);
std::string format_time(Time time);

}  // namespace qel::distribution::tuf
