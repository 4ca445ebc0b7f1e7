/*
 * Turns the embedded assets into the immutable context the program serves from. `prepare_context`
 * decompresses each asset, collects a hash per script, and from these builds the policy and a copy
 * of the page that carries it. `prepare_context_on_large_stack` runs this on a separate thread and
 * turns its outcome into a context or a `ContextFailure`. The URI helpers at the end build and
 * recognise addresses from the same scheme and host constants.
 */
#include "context.hpp"

#include <glib.h>
#include <pthread.h>

#include <memory>
#include <optional>

#include "qel/base/digest.hpp"

namespace qel::desktop::gtk {
namespace {

// CSP hash sources are base64 of the raw digest.
std::string sha256_base64(std::string_view bytes) {
  const std::string hex = base::sha256_hex(bytes);
  unsigned char raw[32];
  // Each pair of hex digits gives one byte, so "ff" becomes 255; the 32 bytes then encode to 44
  // base64 characters.
  for (std::size_t i = 0; i < 32; ++i) raw[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  gchar* encoded = g_base64_encode(raw, sizeof raw);
  std::string out = encoded;
  g_free(encoded);
  return out;
}

// A prefix test, so a type with parameters such as "text/javascript; charset=utf-8" counts too.
bool is_script(const EmbeddedAsset& asset) { return asset.media_type.starts_with("text/javascript"); }

}  // namespace

// Paths match exactly, leading slash included. The pointer refers into the map and lives no longer
// than its entry.
const ServedAsset* BuiltinContext::find(std::string_view path) const {
  const auto it = assets.find(path);
  return it == assets.end() ? nullptr : &it->second;
}

std::expected<BuiltinContext, std::string> prepare_context() {
  BuiltinContext context;
  std::string script_hashes;
  for (const EmbeddedAsset& asset : embedded_assets()) {
    auto bytes = decompress(asset);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The hash covers the decompressed bytes, which are what the web view receives. The leading
    // space lets each source be appended straight after 'self'.
    if (is_script(asset)) script_hashes += " 'sha256-" + sha256_base64(*bytes) + "'";
    // Keys and media types are views, so the assets' text must outlive the context. A repeated
    // path keeps its first entry.
    context.assets.emplace(asset.path, ServedAsset{asset.media_type, std::move(*bytes)});
  }
  const ServedAsset* page = context.find("/index.html");
  if (!page) return std::unexpected(std::string("no stored /index.html"));
  // The page talks to the program through script messages, which no fetch directive
  // governs; connect-src stays on the page's own origin.
  context.content_security_policy = "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self'; "
                                    "script-src 'self'" +
                                    script_hashes;
  // First in <head>, so that the policy governs every element the parser meets. The
  // policy is our own directives and base64 digests: nothing in it needs quoting in
  // an attribute.
  const std::size_t head = page->bytes.find("<head>");
  // Only a literal lower-case "<head>" without attributes is found.
  if (head == std::string::npos) return std::unexpected(std::string("stored /index.html has no <head>"));
  // In a page starting "<!doctype html><head>", `head` is 15 and `after` is 21, so the policy goes
  // in right behind the tag.
  const std::size_t after = head + std::string_view("<head>").size();
  context.main_document = page->bytes.substr(0, after) + "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                          context.content_security_policy + "\">" + page->bytes.substr(after);
  return context;
}

std::expected<BuiltinContext, ContextFailure> prepare_context_on_large_stack() {
  // Lives on the caller's stack, which works because the caller joins the thread before returning.
  struct Job {
    std::optional<std::expected<BuiltinContext, std::string>> result;
  } job;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::unexpected(ContextFailure{true, {}});
  // 8 MiB, or 8388608 bytes. If the size is refused, no thread is started on a default stack; the
  // case is reported as `no_thread`.
  const bool sized = pthread_attr_setstacksize(&attr, 8u << 20) == 0;
  pthread_t thread;
  const int created = sized ? pthread_create(
                                  &thread, &attr,
                                  [](void* arg) -> void* {
                                    auto* job = static_cast<Job*>(arg);
                                    // An exception leaving a thread's start routine would end the
                                    // process, so it is turned into an error text here.
                                    try {
                                      job->result = prepare_context();
                                    } catch (const std::exception& e) {
                                      job->result = std::unexpected(std::string(e.what()));
                                    }
                                    return nullptr;
                                  },
                                  &job)
                            : -1;
  pthread_attr_destroy(&attr);
  if (created != 0) return std::unexpected(ContextFailure{true, {}});
  pthread_join(thread, nullptr);
  if (!job.result) return std::unexpected(ContextFailure{false, "the preparing thread ended without a result"});
  if (!*job.result) return std::unexpected(ContextFailure{false, std::move(job.result->error())});
  return std::move(**job.result);
}

std::string main_page_uri() {
  return std::string(asset_scheme) + "://" + std::string(asset_host) + "/" + std::string(main_window.page);
}

bool is_embedded_origin(std::string_view uri) {
  const std::string text(uri);
  // Needs a terminated string, hence the copy of the view.
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const bool ours = scheme && asset_scheme == scheme && host && asset_host == host && !g_uri_get_userinfo(parsed) &&
                    g_uri_get_port(parsed) == -1;
  g_uri_unref(parsed);
  return ours;
}

}  // namespace qel::desktop::gtk
