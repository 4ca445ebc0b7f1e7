// URL parsing of arbitrary text: never crashes, and a parsed URL's serialization
// parses back to itself, also as a reference against a repository base.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qel/distribution/transport/repository_transport.hpp"
#include "qel/distribution/transport/url.hpp"

using qel::distribution::url::Url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const Url base = *Url::parse("https://h/repo/targets/");
  for (const Url* against : {static_cast<const Url*>(nullptr), &base}) {
    auto url = Url::parse(text, against);
    if (!url) continue;
    auto again = Url::parse(url->as_string());
    if (!again || *again != *url) std::abort();
    if (url->path().empty() || url->path().front() != '/') std::abort();
    auto rewritten = qel::distribution::repository_transport::target_url(*url, base);
    if (Url::parse(rewritten.as_string()) != rewritten) std::abort();
    if (auto path = url->to_file_path()) {
      auto back = Url::from_file_path(*path);
      if (back && back->to_file_path() != path) std::abort();
    }
  }
  return 0;
}
