// The built-in context of the desktop program: its fixed configuration and the
// embedded interface, checked, decompressed and indexed once at start-up.
//
// Nothing here is read from disk. `prepare_context_on_large_stack` runs the
// preparation on a thread of its own with an 8 MiB stack and waits for it; the result
// is immutable afterwards and may be read from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "assets.hpp"

namespace qel::desktop::gtk {

inline constexpr std::string_view product_name = "QEL Launcher";
inline constexpr std::string_view product_version = "0.1.0";
// Names the single-instance guard on the session bus and the shell's own storage.
inline constexpr std::string_view application_id = "com.qeltechnologies.launcher";

// The embedded interface is served from this scheme and host only. It is distinct
// from the desktop link scheme `qel`.
inline constexpr std::string_view asset_scheme = "qel-app";
inline constexpr std::string_view asset_host = "localhost";

struct MainWindowConfig {
  std::string_view label = "main";
  std::string_view page = "index.html";
  std::string_view title = "QEL Launcher";
  int width = 1180;
  int height = 760;
  int min_width = 760;
  int min_height = 520;
};
inline constexpr MainWindowConfig main_window{};

// The process argument that lets WebKitWebDriver drive the program: the main window's
// view is then made for automation and handed to the first session that asks.
inline constexpr std::string_view automation_flag = "--automation";

// One stored asset as the webview receives it. The preparation decompresses every
// asset anyway, to check it and to hash the scripts; keeping the bytes means a
// request is answered from memory, without decoding the same data again.
struct ServedAsset {
  std::string_view media_type;
  std::string bytes;
};

struct BuiltinContext {
  // Served with "/index.html"; carries the SHA-256 of each stored script.
  std::string content_security_policy;
  std::map<std::string_view, ServedAsset> assets;
  // "/index.html" with the same policy as its first element, for the main window's
  // first navigation, which hands the page over without a response to carry the
  // header.
  std::string main_document;

  const ServedAsset* find(std::string_view path) const;
};

// Checks that "/index.html" is stored and that every asset decompresses to its
// recorded size, keeps the decompressed bytes and builds the content-security
// policy and the main document.
std::expected<BuiltinContext, std::string> prepare_context();

struct ContextFailure {
  bool no_thread = false;  // the preparing thread could not be created
  std::string detail;
};
std::expected<BuiltinContext, ContextFailure> prepare_context_on_large_stack();

// "qel-app://localhost/index.html".
std::string main_page_uri();
// True for a URI of the embedded origin: scheme "qel-app", host "localhost", no user
// information and no port. Anything that does not parse is foreign.
bool is_embedded_origin(std::string_view uri);

}  // namespace qel::desktop::gtk
