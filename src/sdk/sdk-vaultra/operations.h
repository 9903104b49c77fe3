#pragma once

// The secret-store operations that run on the driver (GetSecretValue, DescribeSecret,
// BatchGetSecretValue): their typed inputs, outputs and errors, their typed entry points over the
// one driver, and the reader of a batch answer's per-secret errors.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/credential-types/secret_string.h"
#include "sdk/forgel-json/deserialize.h"
#include "sdk/forgel-runtime/instances/operation_glue.h"
#include "sdk/forgel-runtime/instances/service_errors.h"

namespace nimbra::vaultra {

using forgel::BoxError;
using forgel::DebugFormatter;
using forgel::RuntimePlugins;
using forgel::SharedRuntimePlugin;
using forgel::instances::OperationCallError;
using forgel::instances::OperationError;
template <class T>
using Awaitable = forgel::Awaitable<T>;
namespace json = forgel::json;

inline constexpr std::string_view kServiceName = "Vaultra";

// ---- Inputs and outputs -------------------------------------------------------------------

struct GetSecretValueInput {
  std::optional<std::string> secret_id;
  std::optional<std::string> version_id;
  std::optional<std::string> version_stage;
};
void debug_fmt(DebugFormatter& f, const GetSecretValueInput& v);

struct GetSecretValueOutput {
  std::optional<std::string> qrn;
  std::optional<std::string> name;
  std::optional<std::string> version_id;
  std::optional<SecretString> secret_string;  // sensitive
  std::optional<std::vector<std::string>> version_stages;
};
void debug_fmt(DebugFormatter& f, const GetSecretValueOutput& v);

struct DescribeSecretInput {
  std::optional<std::string> secret_id;
};
void debug_fmt(DebugFormatter& f, const DescribeSecretInput& v);

struct DescribeSecretOutput {
  std::optional<std::string> qrn;
  std::optional<std::string> name;
  // Version id and its stages, in the answer's order.
  std::optional<std::vector<std::pair<std::string, std::vector<std::string>>>>
      version_ids_to_stages;
};
void debug_fmt(DebugFormatter& f, const DescribeSecretOutput& v);

struct Filter {
  std::optional<std::string> key;
  std::optional<std::vector<std::string>> values;
};
void debug_fmt(DebugFormatter& f, const Filter& v);

struct BatchGetSecretValueInput {
  std::optional<std::vector<std::string>> secret_id_list;
  std::optional<std::vector<Filter>> filters;
  std::optional<std::int32_t> max_results;
  std::optional<std::string> next_token;
};
void debug_fmt(DebugFormatter& f, const BatchGetSecretValueInput& v);

struct SecretValueEntry {
  std::optional<std::string> qrn;
  std::optional<std::string> name;
  std::optional<std::string> version_id;
  std::optional<SecretString> secret_string;  // sensitive
  std::optional<std::vector<std::string>> version_stages;
};
void debug_fmt(DebugFormatter& f, const SecretValueEntry& v);

// One secret that a batch answer failed to return.
struct ApiErrorType {
  std::optional<std::string> secret_id;
  std::optional<std::string> error_code;
  std::optional<std::string> message;
  friend bool operator==(const ApiErrorType&, const ApiErrorType&) = default;
};
void debug_fmt(DebugFormatter& f, const ApiErrorType& v);

struct BatchGetSecretValueOutput {
  std::optional<std::vector<SecretValueEntry>> secret_values;
  std::optional<std::string> next_token;
  std::optional<std::vector<ApiErrorType>> errors;
};
void debug_fmt(DebugFormatter& f, const BatchGetSecretValueOutput& v);

// ---- Errors -------------------------------------------------------------------------------

struct GetSecretValueErrorTag {
  static constexpr std::array<std::string_view, 5> kVariants = {
      "DecryptionFailure", "InternalServiceError", "InvalidParameterException",
      "InvalidRequestException", "ResourceNotFoundException"};
};
struct DescribeSecretErrorTag {
  static constexpr std::array<std::string_view, 3> kVariants = {
      "InternalServiceError", "InvalidParameterException", "ResourceNotFoundException"};
};
struct BatchGetSecretValueErrorTag {
  static constexpr std::array<std::string_view, 6> kVariants = {
      "DecryptionFailure",         "InternalServiceError",    "InvalidNextTokenException",
      "InvalidParameterException", "InvalidRequestException", "ResourceNotFoundException"};
};
using GetSecretValueError = OperationError<GetSecretValueErrorTag>;
using DescribeSecretError = OperationError<DescribeSecretErrorTag>;
using BatchGetSecretValueError = OperationError<BatchGetSecretValueErrorTag>;

// ---- Typed entry points -------------------------------------------------------------------

// Each runs the operation on the driver with the client's plugins, the operation's own plugin
// and the plugins of an optional per-call override. Every argument is owned by the call.
Awaitable<std::expected<GetSecretValueOutput, OperationCallError<GetSecretValueError>>>
get_secret_value(std::expected<GetSecretValueInput, BoxError> input, RuntimePlugins client,
                 SharedRuntimePlugin operation_plugin,
                 std::vector<SharedRuntimePlugin> override_plugins = {});

Awaitable<std::expected<DescribeSecretOutput, OperationCallError<DescribeSecretError>>>
describe_secret(std::expected<DescribeSecretInput, BoxError> input, RuntimePlugins client,
                SharedRuntimePlugin operation_plugin,
                std::vector<SharedRuntimePlugin> override_plugins = {});

Awaitable<std::expected<BatchGetSecretValueOutput, OperationCallError<BatchGetSecretValueError>>>
batch_get_secret_value(std::expected<BatchGetSecretValueInput, BoxError> input,
                       RuntimePlugins client, SharedRuntimePlugin operation_plugin,
                       std::vector<SharedRuntimePlugin> override_plugins = {});

// ---- Batch answer readers -----------------------------------------------------------------

// One entry of "Errors": nothing for a JSON null.
std::expected<std::optional<ApiErrorType>, json::DeserializeError> read_api_error_type(
    json::PeekableTokens& tokens, std::uint32_t depth);

// The whole "Errors" value: nothing for a JSON null, else the entries in array order.
std::expected<std::optional<std::vector<ApiErrorType>>, json::DeserializeError>
read_api_error_type_list(json::PeekableTokens& tokens, std::uint32_t depth);

}  // namespace nimbra::vaultra
