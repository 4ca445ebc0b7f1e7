/*
 * Writes engine values as JSON through overloads the JSON library finds by argument type. Nested
 * values take the same route, so a tool becomes its wire name and an installation's build a whole
 * object. Keys keep the order of the assignments.
 */
#include "qel/core/engine/json.hpp"

#include "qel/storage/json.hpp"

namespace qel::core::engine {

using storage::value_or_null;

void to_json(nlohmann::ordered_json& json, Tool tool) { json = std::string(wire_name(tool)); }

void to_json(nlohmann::ordered_json& json, const BuildCandidate& candidate) {
  json = nlohmann::ordered_json::object();
  json["binary_dir"] = candidate.binary_dir;
  // The key is written even when the optional is empty, so readers find the same keys in each
  // candidate.
  json["sdk_root"] = value_or_null(candidate.sdk_root);
  json["source_version"] = value_or_null(candidate.source_version);
  json["configuration"] = value_or_null(candidate.configuration);
  // Becomes an array with one wire name per tool, in the order `inspect` probed them.
  json["tools"] = candidate.tools;
}

void to_json(nlohmann::ordered_json& json, const Installation& installation) {
  json = nlohmann::ordered_json::object();
  json["id"] = installation.id;
  json["binary_dir"] = installation.binary_dir;
  json["sdk_root"] = value_or_null(installation.sdk_root);
  json["is_default"] = installation.is_default;
  json["managed"] = installation.managed;
  json["build"] = value_or_null(installation.build);
  json["diagnostic"] = value_or_null(installation.diagnostic);
}

void to_json(nlohmann::ordered_json& json, const ProcessInfo& process) {
  json = nlohmann::ordered_json::object();
  json["id"] = process.id;
  json["installation_id"] = process.installation_id;
  json["tool"] = process.tool;
  json["pid"] = value_or_null(process.pid);
  // Converted by hand, because the library by default writes an enum as its number.
  json["state"] = std::string(state_text(process.state));
  json["exit_code"] = value_or_null(process.exit_code);
  json["log"] = process.log;
  json["error"] = value_or_null(process.error);
}

}  // namespace qel::core::engine
