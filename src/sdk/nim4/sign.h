// The signing function: a signable request and its parameters in, the signature and the
// instructions that carry it out (headers, or presigning query parameters); and the two ways of
// putting instructions on a request.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "sdk/forgel-runtime-api/http.h"
#include "sdk/forgel-types/error.h"
#include "sdk/nim4/canonical_request.h"
#include "sdk/nim4/settings.h"

namespace nimbra::nim4 {

std::expected<SigningOutput, SigningError> sign_request(const SignableRequest& request,
                                                        const SigningParams& params);

// "ALG Credential=akid/scope, SignedHeaders=..., Signature=...".
std::string build_authorization_value(std::string_view access_key_id,
                                      const CanonicalRequest& request, const SigningParams& params,
                                      std::string_view signature);

// The scope of the string to sign: date/region/name/nimbra4_request (V4) or date/name/... (V4a).
std::string credential_scope(const SigningParams& params);
// The four lines of the string to sign.
std::string string_to_sign(const SigningParams& params, std::string_view canonical_request_hash);

// Sets the instruction headers (sensitive ones flagged; the values move into the request without
// a further copy) and appends the parameters to the URI. Every check comes first: a header name
// or value that is not valid (a value can be one only through a credential text with control
// characters), or a URI that cannot take a query, fails with the header or URI error and leaves
// the request unchanged.
std::expected<void, forgel::HttpError> apply_instructions_to_http_request(
    SigningInstructions instructions, forgel::Request& request);

}  // namespace nimbra::nim4
