// FileTransport: the client's transport for a repository in a local directory. It
// serves "file://" URLs with an empty host (percent-encoded paths are decoded) and
// reads regular files in pieces of 1 MiB. A missing file is `FileNotFound`; any other
// failure, including a URL of another form or a path that is no regular file, is
// `Other` with the system's text. Copies are independent; fetches may run at once.
#pragma once

#include "qel/base/fs.hpp"
#include "qel/distribution/transport/tuf/transport.hpp"

namespace qel::distribution::tuf {

// The stream of an open file from its current offset, in pieces of at most
// `piece_bytes` (1 MiB, as the transport reads); `url` names it in failures.
std::unique_ptr<ByteStream> file_stream(base::fs::Fd file, std::string url,
                                        std::size_t piece_bytes = std::size_t{1} << 20);

class FileTransport final : public Transport {
 public:
  using Transport::fetch;
  std::expected<std::unique_ptr<ByteStream>, TransportError> fetch(const std::string& url) override;
  std::unique_ptr<Transport> clone() const override { return std::make_unique<FileTransport>(); }
};

}  // namespace qel::distribution::tuf
