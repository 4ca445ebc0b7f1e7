// The progress payloads as the web interface reads them.
#include "qel/distribution/download/progress.hpp"

#include "qel/distribution/base/json/writer.hpp"

namespace qel::distribution {

std::string to_json(const Progress& progress) {
  json::Writer w(json::Style::Compact);
  w.begin_object();
  w.key("phase");
  w.string(progress.phase);
  w.key("target");
  if (progress.target)
    w.string(*progress.target);
  else
    w.null();
  w.key("received");
  w.u64(progress.received);
  w.key("total");
  w.u64(progress.total);
  w.end_object();
  return w.take();
}

namespace maintenance {

std::string to_json(const Transfer& transfer) {
  json::Writer w(json::Style::Compact);
  w.begin_object();
  w.key("target");
  w.string(transfer.target);
  w.key("received");
  w.u64(transfer.received);
  w.key("total");
  w.u64(transfer.total);
  w.end_object();
  return w.take();
}

}  // namespace maintenance

}  // namespace qel::distribution
