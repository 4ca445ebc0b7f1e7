/*
 * Decodes a stored Brotli asset in one call, into a buffer allocated at its recorded size.
 */
#include "assets.hpp"

#include <brotli/decode.h>

namespace qel::desktop::gtk {

std::expected<std::string, std::string> decompress(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  // `size` went in as the capacity and came back as the bytes written, so a short result fails
  // too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size)
    return std::unexpected("stored asset " + std::string(asset.path) + " does not decompress");
  return out;
}

}  // namespace qel::desktop::gtk
