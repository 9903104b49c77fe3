#pragma once

// The wire protocols of the service clients as serializer and deserializer templates: an
// operation gives its body writer and answer reader, the protocol adds method, path, headers,
// the success-or-error split and the error dispatch.
//   - JSON 1.1: "POST" "/" with "content-type" and "x-qel-target" (secret store, certificates);
//   - REST-JSON: method, path and query of the operation, a JSON body (portal, OIDC);
//   - query: a form-encoded "POST" "/" answered in XML (security tokens).

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "sdk/client-kit/client.h"
#include "sdk/client-kit/errors.h"
#include "sdk/forgel-runtime-api/components.h"
#include "sdk/forgel-runtime-api/context.h"
#include "sdk/forgel-runtime-api/http.h"

namespace nimbra::kit {

// The body bytes of a response the orchestrator has already read into memory.
std::string_view loaded_body(const forgel::Response& response);

// A request with the given method, path-and-query, headers in order, and an in-memory body
// with its "content-length".
forgel::Request make_request(
    std::string_view method, std::string_view path_and_query,
    std::initializer_list<std::pair<std::string_view, std::string_view>> headers, std::string body,
    bool with_body);

// Switches that keep a serializer from adding its default "content-length" or "content-type"
// header; absent means both off (nothing in the SDK stores one: a caller's plugin may).
struct DefaultHeaderSwitches {
  bool omit_content_length = false;
  bool omit_content_type = false;
  static constexpr std::string_view kTypeName = "nimbra_kit::DefaultHeaderSwitches";
};
void debug_fmt(forgel::DebugFormatter& f, const DefaultHeaderSwitches& v);

// Takes the default headers that the switches in the bag turn off out of a written request.
void apply_default_header_switches(forgel::Request& request, const forgel::ConfigBag& config);

// Writes an operation's request from its typed input.
template <class In>
class RequestWriter final : public forgel::RequestSerializer {
 public:
  using Write = std::function<std::expected<forgel::Request, forgel::BoxError>(const In&)>;
  RequestWriter(std::string name, Write write) : name_(std::move(name)), write_(std::move(write)) {}
  void fmt_debug(forgel::DebugFormatter& f) const override { f.write(name_); }
  std::expected<forgel::Request, forgel::BoxError> serialize_input(
      forgel::TypeErasedBox input, forgel::ConfigBag& config) const override {
    const In* typed = input.downcast_ref<In>();
    if (typed == nullptr) forgel::invariant_failed("correct type");
    auto request = write_(*typed);
    if (request) apply_default_header_switches(*request, config);
    return request;
  }

 private:
  std::string name_;
  Write write_;
};

// A JSON 1.1 request: "POST" "/" with the content type and the target header.
forgel::Request json_rpc_request(std::string_view content_type, std::string_view target,
                                 std::string body);

inline constexpr std::string_view kJson11ContentType = "application/x-qel-json-1.1";

// The request writer of a JSON 1.1 operation: `write` gives the body, `target` the target
// header.
template <class In>
typename RequestWriter<In>::Write json_rpc_writer(std::string_view target,
                                                  std::string (*write)(const In&)) {
  return [target, write](const In& in) -> std::expected<forgel::Request, forgel::BoxError> {
    return json_rpc_request(kJson11ContentType, target, write(in));
  };
}

// The DEBUG record of an answer's request id (field `request_id`), under the operation's target.
void log_request_id(std::string_view target, const forgel::Headers& headers);

// "nimbra_sdk_vaultra::operation::get_secret_value" for "nimbra_sdk_vaultra" and
// "GetSecretValue".
std::string operation_module(std::string_view crate, std::string_view operation);

// Reads an operation's answer: a 2xx status goes to `read`, anything else to `error` (the
// protocol's dispatcher); both give the operation's error type on failure.
template <class Out, class Err>
class ResponseReader final : public forgel::ResponseDeserializer {
 public:
  using Read = std::function<std::expected<Out, Err>(const forgel::Headers&, std::string_view)>;
  using Dispatch = std::function<Err(const forgel::Headers&, std::string_view)>;
  // `target` is the operation's module path, the target of its request-id record.
  ResponseReader(std::string name, std::string target, Read read, Dispatch error)
      : name_(std::move(name)),
        target_(std::move(target)),
        read_(std::move(read)),
        error_(std::move(error)) {}
  void fmt_debug(forgel::DebugFormatter& f) const override { f.write(name_); }
  Result deserialize_nonstreaming_with_config(const forgel::Response& response,
                                              const forgel::ConfigBag&) const override {
    const std::string_view body = loaded_body(response);
    log_request_id(target_, response.headers);
    const std::uint16_t status = response.status.as_u16();
    if (status >= 200 && status <= 299) {
      auto out = read_(response.headers, body);
      if (out) return forgel::TypeErasedBox::make(std::move(*out));
      return std::unexpected(forgel::OrchestratorError::operation(
          forgel::TypeErasedError::make(std::move(out).error())));
    }
    return std::unexpected(forgel::OrchestratorError::operation(
        forgel::TypeErasedError::make(error_(response.headers, body))));
  }

 private:
  std::string name_;
  std::string target_;
  Read read_;
  Dispatch error_;
};

// The JSON error dispatcher of an operation error type, for ResponseReader.
template <class Err>
Err json_error(const forgel::Headers& headers, std::string_view body) {
  return dispatch_json_error<Err>(headers, body);
}

// The same for services whose error bodies name their message "message".
template <class Err>
Err json_error_lower_message(const forgel::Headers& headers, std::string_view body) {
  return dispatch_json_error<Err>(headers, body, "message");
}

// The request id of an answer ("x-qeln-requestid", else "x-qel-request-id"), when present.
std::optional<std::string> request_id_of(const forgel::Headers& headers);

// What differs between operations besides their types, readers and writers.
struct OperationDesc {
  std::string_view crate;  // "nimbra_sdk_vaultra": with the name, the operation's log target
  std::string_view name;   // "GetSecretValue": also gives the input, serializer and reader names
  bool sensitive_output = false;
  ParamsSource params = {};
};

// An operation's description from its writer, its answer reader and its error dispatcher; the
// classifiers are the three every operation carries, over its error type.
template <class In, class Out, class Err>
OperationInfo make_operation(const OperationDesc& desc, typename RequestWriter<In>::Write write,
                             typename ResponseReader<Out, Err>::Read read,
                             typename ResponseReader<Out, Err>::Dispatch error = json_error<Err>) {
  const std::string name(desc.name);
  const std::string module = operation_module(desc.crate, desc.name);
  OperationInfo s;
  s.name = desc.name;
  s.input_type = name + "Input";
  s.sensitive_output = desc.sensitive_output;
  s.serializer = std::make_shared<RequestWriter<In>>(name + "RequestSerializer", std::move(write));
  s.deserializer = std::make_shared<ResponseReader<Out, Err>>(name + "ResponseDeserializer", module,
                                                              std::move(read), std::move(error));
  s.params = desc.params;
  s.input_type_id = forgel::TypeId::of<In>();
  s.classifiers = operation_classifiers<Err>(module + "::" + name + "Error");
  return s;
}

// A success answer that could not be read: Unhandled with the reading error and empty metadata.
template <class Err, class E>
Err unreadable(E error) {
  return Err::unhandled(std::make_unique<E>(std::move(error)), forgel::ErrorMetadata());
}

// Percent-encodes everything but letters, digits and "-._~" (query values, form values).
std::string percent_encode(std::string_view text);

// A query-protocol request: "POST" "/" with the form content type and the body; the length
// header only when asked for.
forgel::Request query_request(std::string body, bool content_length);

}  // namespace nimbra::kit
