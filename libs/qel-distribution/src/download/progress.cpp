// The progress payloads as the web interface reads them.
#include "qel/distribution/download/progress.hpp"

#include "qel/base/record.hpp"

template <>
struct qel::base::record::Fields<qel::distribution::Progress> {
  using R = qel::distribution::Progress;
  static constexpr std::string_view name = "Progress";
  // The payload's keys are these texts, not the member names, so a member can be renamed without
  // effect while a changed text changes what the web interface receives. `target` is the one
  // nullable field.
  static constexpr auto fields =
      std::tuple{required("phase", &R::phase), nullable("target", &R::target),
                 required("received", &R::received), required("total", &R::total)};
};

// The specialisation has to stand above to_json: C++ wants an explicit specialisation declared
// before the first use that would instantiate the template.
template <>
struct qel::base::record::Fields<qel::distribution::maintenance::Transfer> {
  using R = qel::distribution::maintenance::Transfer;
  static constexpr std::string_view name = "Transfer";
  static constexpr auto fields =
      std::tuple{required("target", &R::target), required("received", &R::received),
                 required("total", &R::total)};
};

namespace qel::distribution {

std::string to_json(const Progress& progress) {
  return base::record::compact(progress);
}

namespace maintenance {

std::string to_json(const Transfer& transfer) {
  return base::record::compact(transfer);
}

}  // namespace maintenance

}  // namespace qel::distribution
