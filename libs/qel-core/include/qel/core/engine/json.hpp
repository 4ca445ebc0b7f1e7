// JSON forms of the engine records for the commands that return them: objects with
// snake_case keys in the records' field order, absent values as null, a tool as its
// wire name and a process state as its text.
#pragma once

#include <nlohmann/json.hpp>

#include "qel/core/engine/build.hpp"
#include "qel/core/engine/manager.hpp"

namespace qel::core::engine {

void to_json(nlohmann::ordered_json& json, Tool tool);
void to_json(nlohmann::ordered_json& json, const BuildCandidate& candidate);
void to_json(nlohmann::ordered_json& json, const Installation& installation);
void to_json(nlohmann::ordered_json& json, const ProcessInfo& process);

}  // namespace qel::core::engine
