#include "qel/distribution/transport/tuf/transport.hpp"

namespace qel::distribution::tuf {

std::string TransportError::display() const {
  std::string text = kind == Kind::FileNotFound ? "file not found: " + url : url;
  if (cause) text += ": " + *cause;
  return text;
}

}  // namespace qel::distribution::tuf
