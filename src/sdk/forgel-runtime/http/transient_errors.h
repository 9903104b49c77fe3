// The retry classifier for transport failures: a time-out or an I/O failure of the HTTP client
// is a transient error, and a connector error that carries its own retry kind is that kind.
#pragma once

#include "sdk/forgel-runtime-api/retry.h"

namespace forgel {

class TransientErrorClassifier final : public RetryClassifier {
 public:
  RetryAction classify_retry(const InterceptorContext& ctx) const override;
  std::string_view name() const override { return "Retry classifier for transient errors"; }
  RetryClassifierPriority priority() const override {
    return RetryClassifierPriority::transient_error_classifier();
  }
};

}  // namespace forgel
