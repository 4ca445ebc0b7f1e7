// The foundation's parts by the names the distribution library uses for them: its
// sub-namespaces and its top-level helpers, as if they were the library's own. Code
// outside the library names them `base::...`.
#pragma once

#include "qel/base/decode.hpp"
#include "qel/base/digest.hpp"
#include "qel/base/escape.hpp"
#include "qel/base/folded.hpp"
#include "qel/base/fs.hpp"
#include "qel/base/json/value.hpp"
#include "qel/base/json/writer.hpp"
#include "qel/base/pieces.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"
#include "qel/base/thread.hpp"
#include "qel/base/utf8.hpp"

namespace qel::distribution {

namespace fs = ::qel::base::fs;
namespace json = ::qel::base::json;
namespace record = ::qel::base::record;
namespace decode = ::qel::base::decode;

using ::qel::base::sha256_hex;
using ::qel::base::Sha256;
using ::qel::base::append_common_escape;
using ::qel::base::start_thread;
using ::qel::base::Spread;
using ::qel::base::in_order;
using ::qel::base::MadeAhead;
using ::qel::base::fail_thread_starts_after;
using ::qel::base::append_utf8;
using ::qel::base::utf8_sequence;
using ::qel::base::valid_utf8;
using ::qel::base::Decoded;
using ::qel::base::decode_utf8;
using ::qel::base::is_white_space;
using ::qel::base::trim_white_space;
using ::qel::base::repair_utf8;
using ::qel::base::is_lower_hex;
using ::qel::base::is_sha256_hex;
using ::qel::base::same_content;
using ::qel::base::content_matches;

namespace detail {
using ::qel::base::detail::fold;
using ::qel::base::detail::fold_word;
using ::qel::base::detail::FoldedHash;
using ::qel::base::detail::FoldedEqual;
using ::qel::base::detail::FoldedSet;
using ::qel::base::detail::enter_directories;
using ::qel::base::detail::each_piece;
}  // namespace detail

}  // namespace qel::distribution
