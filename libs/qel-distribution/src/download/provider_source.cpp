// The trusted provider as the fetch's source of archive bytes.
#include "qel/distribution/download/cache.hpp"
#include "qel/distribution/error.hpp"
#include "qel/distribution/trusted/trusted.hpp"

namespace qel::distribution::download {

namespace {

class ProviderSource final : public ArchiveSource {
 public:
  // Only a reference is kept, so the provider must outlive this object; the DownloadCache
  // overloads meet this by dropping the source before they return.
  explicit ProviderSource(const TrustedProvider& provider) : provider_(provider) {}

  Status require_signed_target(const model::Target& target) const override {
    return provider_.require_signed_target(target);
  }
  Status stream_archive(const model::Target& target, int fd, const ProgressCallback& progress,
                        const CancelToken& cancel) const override {
    return provider_.stream_archive(target, fd, progress, cancel);
  }
  // The flag has to pass through unchanged because the fetch acts on it: true leaves the partial
  // file to be verified, false makes the fetch delete it and ask for the whole archive through
  // stream_archive, and an error goes to its retry rules.
  Result<bool> append_archive(const model::Target& target, int fd, std::uint64_t offset,
                              const ProgressCallback& progress,
                              const CancelToken& cancel) const override {
    return provider_.append_archive(target, fd, offset, progress, cancel);
  }

 private:
  const TrustedProvider& provider_;
};

}  // namespace

std::unique_ptr<ArchiveSource> provider_source(const TrustedProvider& provider) {
  return std::make_unique<ProviderSource>(provider);
}

}  // namespace qel::distribution::download
