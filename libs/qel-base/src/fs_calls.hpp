// The system-call helpers the file-system layer's sources share: a call retried after
// a signal, a name handed over as a C string, a descriptor taken into an `Fd`. Private
// to the layer: nothing outside libs/qel-base/src includes it.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "qel/base/fs.hpp"

namespace qel::base::fs::detail {

// Runs `call` until it is not interrupted by a signal.
template <class Call>
auto retry(Call call) {
  decltype(call()) r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

// Calls `call` with `name` as a C string, copied to the stack when it fits: a listing
// looks at many thousand names, and a heap copy each is a good part of a look.
template <class Call>
auto with_c_name(std::string_view name, Call call) {
  char small[256];
  if (name.size() < sizeof small) {
    name.copy(small, name.size());
    small[name.size()] = '\0';
    return call(static_cast<const char*>(small));
  }
  const std::string large(name);
  return call(large.c_str());
}

inline Result<Fd> opened(int fd) {
  if (fd < 0) return std::unexpected(io_error(errno));
  return Fd(fd);
}

}  // namespace qel::base::fs::detail
