/*
 * Writes an error report as a JSON object, its wire code first and then its guidance, into a
 * caller's writer or a string.
 */
#include "qel/core/app/errors.hpp"

namespace qel::core::errors {

void ErrorReport::write_json(distribution::json::Writer& writer) const {
  writer.begin_object();
  writer.key("code");
  writer.string(wire_name(code));
  writer.key("guidance");
  writer.string(guidance);
  writer.end_object();
}

std::string ErrorReport::to_json(distribution::json::Style style) const {
  distribution::json::Writer writer(style);
  write_json(writer);
  return writer.take();
}

}  // namespace qel::core::errors
