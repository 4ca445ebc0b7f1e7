/*
 * Renders a text in double quotes for debug output, leaving the escaping to `escaped`.
 */
#include "qel/base/debug_text.hpp"

#include "qel/base/escape.hpp"

namespace qel::base::detail {

std::string debug_quoted(std::string_view text) {
  return escaped(text, {.quote = '"', .names = true, .delete_code = true, .c1_codes = true});
}

}  // namespace qel::base::detail
