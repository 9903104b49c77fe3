/*
 * Helpers behind the protocol templates in the header: building requests with an in-memory body,
 * dropping default headers that switches in the config bag turn off, reading and logging request
 * ids, naming an operation's log target, and the JSON 1.1 and query request shapes. RequestWriter
 * calls apply_default_header_switches after each write, and ResponseReader calls loaded_body and
 * log_request_id before splitting success from error. make_request is the common builder for both
 * request shapes, except a query request without a length header.
 */
#include "sdk/client-kit/protocol.h"

#include "base/ascii.h"
#include "sdk/forgel-runtime-api/log.h"

namespace nimbra::kit {

// An unloaded body counts as a broken invariant, not as an empty answer.
std::string_view loaded_body(const forgel::Response& response) {
  const auto& bytes = response.body.bytes();
  if (!bytes) forgel::invariant_failed("body loaded");
  return bytes->as_string_view();
}

forgel::Request make_request(
    std::string_view method, std::string_view path_and_query,
    std::initializer_list<std::pair<std::string_view, std::string_view>> headers, std::string body,
    bool with_body) {
  auto uri = forgel::Uri::parse(path_and_query);
  if (!uri) forgel::invariant_failed("valid request");
  // The length is taken before the body string is moved into the SDK body, because the moved-from
  // string no longer holds it.
  const std::size_t length = body.size();
  forgel::Request r(std::string(method), std::move(*uri),
                    with_body
                        ? forgel::SdkBody::from_bytes(forgel::Bytes::from_string(std::move(body)))
                        : forgel::SdkBody::empty());
  // Headers go in list order, and "content-length" comes last; when with_body is false the body
  // string is dropped and no length header is written.
  for (const auto& [name, value] : headers) r.headers.insert(name, value);
  if (with_body) r.headers.insert("content-length", std::to_string(length));
  return r;
}

void debug_fmt(forgel::DebugFormatter& f, const DefaultHeaderSwitches& v) {
  forgel::DebugStruct(f, "DefaultHeaderSwitches")
      .field("omit_content_length", v.omit_content_length)
      .field("omit_content_type", v.omit_content_type)
      .finish();
}

void apply_default_header_switches(forgel::Request& request, const forgel::ConfigBag& config) {
  const auto* switches = config.load<DefaultHeaderSwitches>();
  // No switches stored means both default headers stay.
  if (switches == nullptr) return;
  if (switches->omit_content_length) request.headers.remove("content-length");
  if (switches->omit_content_type) request.headers.remove("content-type");
}

std::optional<std::string> request_id_of(const forgel::Headers& headers) {
  if (auto id = types::extract_request_id(headers)) return std::string(*id);
  return std::nullopt;
}

void log_request_id(std::string_view target, const forgel::Headers& headers) {
  // The level is checked first, so the request id is only formatted when the record will be
  // emitted.
  if (!forgel::log::enabled(forgel::log::Level::Debug)) return;
  forgel::log::emit(forgel::log::Level::Debug, target, "",
                    {{"request_id", forgel::debug_string(types::extract_request_id(headers))}});
}

// Each capital is lower-cased and, past the first character, gets '_' before it: "GetSecretValue"
// gives "get_secret_value", and a run of capitals such as "ABC" gives "a_b_c".
std::string operation_module(std::string_view crate, std::string_view operation) {
  std::string out(crate);
  out += "::operation::";
  for (std::size_t i = 0; i < operation.size(); ++i) {
    const char c = operation[i];
    if (c >= 'A' && c <= 'Z') {
      if (i != 0) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

forgel::Request json_rpc_request(std::string_view content_type, std::string_view target,
                                 std::string body) {
  return make_request("POST", "/", {{"content-type", content_type}, {"x-qel-target", target}},
                      std::move(body), true);
}

std::string percent_encode(std::string_view text) { return base::percent_encode(text); }

// A body without a length header cannot come from make_request, whose with_body flag ties the two
// together, so that request is assembled here.
forgel::Request query_request(std::string body, bool content_length) {
  if (content_length) {
    return make_request("POST", "/", {{"content-type", "application/x-www-form-urlencoded"}},
                        std::move(body), true);
  }
  auto uri = forgel::Uri::parse("/");
  if (!uri) forgel::invariant_failed("valid request");
  forgel::Request r("POST", std::move(*uri),
                    forgel::SdkBody::from_bytes(forgel::Bytes::from_string(std::move(body))));
  r.headers.insert("content-type", "application/x-www-form-urlencoded");
  return r;
}

}  // namespace nimbra::kit
