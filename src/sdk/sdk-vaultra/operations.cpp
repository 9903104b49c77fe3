#include "sdk/sdk-vaultra/operations.h"

#include <boost/asio/awaitable.hpp>

namespace nimbra::vaultra {

using forgel::DebugStruct;
using forgel::TypeErasedBox;
using forgel::instances::typed_result;

namespace {

// A secret value as one answer or one batch entry carries it (both have the same members).
template <class SecretValue>
void debug_secret_value(DebugFormatter& f, std::string_view name, const SecretValue& v) {
  DebugStruct(f, name)
      .field("qrn", v.qrn)
      .field("name", v.name)
      .field("version_id", v.version_id)
      .field("secret_string", forgel::kSensitiveField)
      .field("version_stages", v.version_stages)
      .finish();
}

}  // namespace

void debug_fmt(DebugFormatter& f, const GetSecretValueInput& v) {
  DebugStruct(f, "GetSecretValueInput")
      .field("secret_id", v.secret_id)
      .field("version_id", v.version_id)
      .field("version_stage", v.version_stage)
      .finish();
}

void debug_fmt(DebugFormatter& f, const GetSecretValueOutput& v) {
  debug_secret_value(f, "GetSecretValueOutput", v);
}

void debug_fmt(DebugFormatter& f, const DescribeSecretInput& v) {
  DebugStruct(f, "DescribeSecretInput").field("secret_id", v.secret_id).finish();
}

void debug_fmt(DebugFormatter& f, const DescribeSecretOutput& v) {
  DebugStruct(f, "DescribeSecretOutput")
      .field("qrn", v.qrn)
      .field("name", v.name)
      .field("version_ids_to_stages", v.version_ids_to_stages)
      .finish();
}

void debug_fmt(DebugFormatter& f, const Filter& v) {
  DebugStruct(f, "Filter").field("key", v.key).field("values", v.values).finish();
}

void debug_fmt(DebugFormatter& f, const BatchGetSecretValueInput& v) {
  DebugStruct(f, "BatchGetSecretValueInput")
      .field("secret_id_list", v.secret_id_list)
      .field("filters", v.filters)
      .field("max_results", v.max_results)
      .field("next_token", v.next_token)
      .finish();
}

void debug_fmt(DebugFormatter& f, const SecretValueEntry& v) {
  debug_secret_value(f, "SecretValueEntry", v);
}

void debug_fmt(DebugFormatter& f, const ApiErrorType& v) {
  DebugStruct(f, "ApiErrorType")
      .field("secret_id", v.secret_id)
      .field("error_code", v.error_code)
      .field("message", v.message)
      .finish();
}

void debug_fmt(DebugFormatter& f, const BatchGetSecretValueOutput& v) {
  DebugStruct(f, "BatchGetSecretValueOutput")
      .field("secret_values", v.secret_values)
      .field("next_token", v.next_token)
      .field("errors", v.errors)
      .finish();
}

// ---- Typed entry points -------------------------------------------------------------------

namespace {

// The one typed step of every entry point: the erased call, then the conversion back.
template <class Out, class Err>
Awaitable<std::expected<Out, OperationCallError<Err>>> typed(
    Awaitable<std::expected<TypeErasedBox, forgel::instances::SdkError>> call) {
  auto result = co_await std::move(call);
  co_return typed_result<Out, Err>(std::move(result));
}

template <class In>
Awaitable<std::expected<TypeErasedBox, forgel::instances::SdkError>> send(
    std::string_view operation, std::expected<In, BoxError> input, RuntimePlugins client,
    SharedRuntimePlugin operation_plugin, const std::vector<SharedRuntimePlugin>& overrides) {
  RuntimePlugins plugins = forgel::instances::operation_runtime_plugins(
      std::move(client), std::move(operation_plugin), overrides);
  return forgel::instances::send_erased(kServiceName, operation,
                                        forgel::instances::erase_input(std::move(input)),
                                        std::move(plugins));
}

}  // namespace

Awaitable<std::expected<GetSecretValueOutput, OperationCallError<GetSecretValueError>>>
get_secret_value(std::expected<GetSecretValueInput, BoxError> input, RuntimePlugins client,
                 SharedRuntimePlugin operation_plugin,
                 std::vector<SharedRuntimePlugin> override_plugins) {
  return typed<GetSecretValueOutput, GetSecretValueError>(
      send("GetSecretValue", std::move(input), std::move(client), std::move(operation_plugin),
           override_plugins));
}

Awaitable<std::expected<DescribeSecretOutput, OperationCallError<DescribeSecretError>>>
describe_secret(std::expected<DescribeSecretInput, BoxError> input, RuntimePlugins client,
                SharedRuntimePlugin operation_plugin,
                std::vector<SharedRuntimePlugin> override_plugins) {
  return typed<DescribeSecretOutput, DescribeSecretError>(
      send("DescribeSecret", std::move(input), std::move(client), std::move(operation_plugin),
           override_plugins));
}

Awaitable<std::expected<BatchGetSecretValueOutput, OperationCallError<BatchGetSecretValueError>>>
batch_get_secret_value(std::expected<BatchGetSecretValueInput, BoxError> input,
                       RuntimePlugins client, SharedRuntimePlugin operation_plugin,
                       std::vector<SharedRuntimePlugin> override_plugins) {
  return typed<BatchGetSecretValueOutput, BatchGetSecretValueError>(
      send("BatchGetSecretValue", std::move(input), std::move(client), std::move(operation_plugin),
           override_plugins));
}

// ---- Batch answer readers -----------------------------------------------------------------

namespace {

using json::DeserializeError;
using json::JsonToken;

DeserializeError custom(std::string text) { return DeserializeError::custom(std::move(text)); }

// A string or null member value, unescaped.
std::expected<std::optional<std::string>, DeserializeError> string_or_null(
    json::PeekableTokens& tokens) {
  auto value = json::expect_string_or_null(tokens.next());
  if (!value) return std::unexpected(std::move(value).error());
  if (!*value) return std::optional<std::string>();
  auto text = (*value)->to_unescaped();
  if (!text) return std::unexpected(DeserializeError::unescape_failed(std::move(text).error()));
  return std::optional<std::string>(std::move(*text).into_string());
}

}  // namespace

std::expected<std::optional<ApiErrorType>, DeserializeError> read_api_error_type(
    json::PeekableTokens& tokens, std::uint32_t depth) {
  if (depth > 127) return std::unexpected(custom("maximum nesting depth exceeded"));
  json::NextToken first = tokens.next();
  if (!first) return std::unexpected(std::move(first).error());
  if (!*first) return std::unexpected(custom("expected start object or null"));
  if ((*first)->kind == JsonToken::Kind::ValueNull) return std::optional<ApiErrorType>();
  if ((*first)->kind != JsonToken::Kind::StartObject) {
    return std::unexpected(custom("expected start object or null"));
  }
  ApiErrorType entry;
  for (;;) {
    json::NextToken t = tokens.next();
    if (!t) return std::unexpected(std::move(t).error());
    if (*t && (*t)->kind == JsonToken::Kind::EndObject) return std::optional<ApiErrorType>(entry);
    if (!*t || (*t)->kind != JsonToken::Kind::ObjectKey) {
      return std::unexpected(
          custom("expected object key or end object, found: " + forgel::debug_string(*t)));
    }
    auto key = (*t)->str.to_unescaped();
    if (!key) return std::unexpected(DeserializeError::unescape_failed(std::move(key).error()));
    std::optional<std::string>* member = nullptr;
    if (key->view() == "SecretId") {
      member = &entry.secret_id;
    } else if (key->view() == "ErrorCode") {
      member = &entry.error_code;
    } else if (key->view() == "Message") {
      member = &entry.message;
    }
    if (member == nullptr) {
      if (auto skipped = json::skip_value(tokens); !skipped) {
        return std::unexpected(std::move(skipped).error());
      }
      continue;
    }
    auto value = string_or_null(tokens);
    if (!value) return std::unexpected(std::move(value).error());
    *member = std::move(*value);
  }
}

std::expected<std::optional<std::vector<ApiErrorType>>, DeserializeError> read_api_error_type_list(
    json::PeekableTokens& tokens, std::uint32_t depth) {
  if (depth >= 128) return std::unexpected(custom("maximum nesting depth exceeded"));
  json::NextToken first = tokens.next();
  if (!first) return std::unexpected(std::move(first).error());
  if (!*first) return std::unexpected(custom("expected start array or null"));
  if ((*first)->kind == JsonToken::Kind::ValueNull) {
    return std::optional<std::vector<ApiErrorType>>();
  }
  if ((*first)->kind != JsonToken::Kind::StartArray) {
    return std::unexpected(custom("expected start array or null"));
  }
  std::vector<ApiErrorType> items;
  for (;;) {
    const json::NextToken& peeked = tokens.peek();
    if (peeked && *peeked && (*peeked)->kind == JsonToken::Kind::EndArray) {
      tokens.next();
      return std::optional<std::vector<ApiErrorType>>(std::move(items));
    }
    auto item = read_api_error_type(tokens, depth + 1);
    if (!item) return std::unexpected(std::move(item).error());
    if (!*item) return std::unexpected(custom("dense list cannot contain null values"));
    items.push_back(std::move(**item));
  }
}

}  // namespace nimbra::vaultra
