#include "qel/core/engine/json.hpp"

namespace qel::core::engine {

namespace {

template <class T>
nlohmann::ordered_json optional_value(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void to_json(nlohmann::ordered_json& json, Tool tool) { json = std::string(wire_name(tool)); }

void to_json(nlohmann::ordered_json& json, const BuildCandidate& candidate) {
  json = nlohmann::ordered_json::object();
  json["binary_dir"] = candidate.binary_dir;
  json["sdk_root"] = optional_value(candidate.sdk_root);
  json["source_version"] = optional_value(candidate.source_version);
  json["configuration"] = optional_value(candidate.configuration);
  json["tools"] = candidate.tools;
}

void to_json(nlohmann::ordered_json& json, const Installation& installation) {
  json = nlohmann::ordered_json::object();
  json["id"] = installation.id;
  json["binary_dir"] = installation.binary_dir;
  json["sdk_root"] = optional_value(installation.sdk_root);
  json["is_default"] = installation.is_default;
  json["managed"] = installation.managed;
  json["build"] = optional_value(installation.build);
  json["diagnostic"] = optional_value(installation.diagnostic);
}

void to_json(nlohmann::ordered_json& json, const ProcessInfo& process) {
  json = nlohmann::ordered_json::object();
  json["id"] = process.id;
  json["installation_id"] = process.installation_id;
  json["tool"] = process.tool;
  json["pid"] = optional_value(process.pid);
  json["state"] = std::string(state_text(process.state));
  json["exit_code"] = optional_value(process.exit_code);
  json["log"] = process.log;
  json["error"] = optional_value(process.error);
}

}  // namespace qel::core::engine
