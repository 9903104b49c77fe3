/*
 * Builds SharedInterceptor handles, either permanent or guarded by an enable check, and formats
 * them for debug output, showing the interceptor's own debug text and whether it is permanent.
 */
#include "sdk/forgel-runtime-api/interceptor.h"

namespace forgel {

SharedInterceptor SharedInterceptor::permanent(std::shared_ptr<Interceptor> interceptor) {
  // A null check is what makes the handle permanent: enabled() then always answers true.
  return SharedInterceptor(std::move(interceptor), nullptr);
}

SharedInterceptor SharedInterceptor::with_check(std::shared_ptr<Interceptor> interceptor,
                                                EnableCheck check) {
  // The check is held behind a shared pointer, so copies of the handle share one function object.
  return SharedInterceptor(std::move(interceptor),
                           std::make_shared<const EnableCheck>(std::move(check)));
}

void debug_fmt(DebugFormatter& f, const SharedInterceptor& i) {
  DebugStruct(f, "SharedInterceptor")
      .field_erased("interceptor", &i.interceptor(),
                    [](const void* p, DebugFormatter& df) {
                      static_cast<const Interceptor*>(p)->fmt_debug(df);
                    })
      .field("permanent", i.is_permanent())
      .finish();
}

}  // namespace forgel
