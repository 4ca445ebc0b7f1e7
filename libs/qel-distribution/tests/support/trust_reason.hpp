// Test support: what a `Trust` failure came from. The error keeps its reason only
// for telling two failures of one text apart, so the reason is found by equality: a
// trust failure equals the one made from its own text for its reason alone. Every
// other kind answers `Verification`, as a trust failure made without a reason does.
// Header only, so that test families that link no test support can use it too.
#pragma once

#include "qel/distribution/error.hpp"

namespace qel::distribution::testing {

inline DistributionError::TrustReason trust_reason(const DistributionError& error) {
  using Reason = DistributionError::TrustReason;
  if (error.kind() == DistributionError::Kind::Trust) {
    for (const Reason reason :
         {Reason::Verification, Reason::UnknownTarget, Reason::NotFound, Reason::Transport, Reason::Url})
      if (error == DistributionError::trust(error.message(), reason)) return reason;
  }
  return Reason::Verification;
}

}  // namespace qel::distribution::testing
