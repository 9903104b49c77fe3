// The request id of a service response, kept in the error metadata under "nimbra_request_id".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sdk/forgel-types/error_metadata.h"

namespace nimbra::types {

inline constexpr std::string_view kRequestIdKey = "nimbra_request_id";

// The first value of "x-qeln-requestid", else of "x-qel-request-id". `H` is a header map with
// `get(name) -> optional<string_view>` (lower-case names).
template <class H>
std::optional<std::string_view> extract_request_id(const H& headers) {
  if (auto v = headers.get("x-qeln-requestid")) return v;
  if (auto v = headers.get("x-qel-request-id")) return v;
  return std::nullopt;
}

template <class H>
forgel::ErrorMetadata& apply_request_id(forgel::ErrorMetadata& meta, const H& headers) {
  if (auto id = extract_request_id(headers)) meta.custom(kRequestIdKey, std::string(*id));
  return meta;
}

}  // namespace nimbra::types
