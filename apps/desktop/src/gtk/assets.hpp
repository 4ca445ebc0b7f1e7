// The web interface as stored in the program: each file Brotli-compressed at build
// time (embed_assets.cpp), decompressed once, when the built-in context is prepared
// (context.hpp), and answered from there whenever the webview asks for it.
//
// The table is constant data; any thread may read it and decode from it.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qel::desktop::gtk {

struct EmbeddedAsset {
  std::string_view path;   // the request path, "/index.html", "/assets/index-1a2b.js"
  std::string_view media_type;
  std::span<const unsigned char> brotli;
  std::size_t size;        // decompressed
};

// Every stored asset, sorted by path (generated).
std::span<const EmbeddedAsset> embedded_assets();

// The asset's bytes. Fails with a description when the stored data do not decode to
// exactly `size` bytes.
std::expected<std::string, std::string> decompress(const EmbeddedAsset& asset);

}  // namespace qel::desktop::gtk
