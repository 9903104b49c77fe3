#pragma once

// The secret-store client's JSON 1.1 bodies: the request writers and the answer readers of its
// three operations, and the record readers they share.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/forgel-json/deserialize.h"
#include "sdk/forgel-runtime-api/http.h"
#include "sdk/sdk-vaultra/model.h"

namespace nimbra::vaultra {

namespace json = forgel::json;

std::string ser_get_secret_value_input(const GetSecretValueInput& input);
std::string ser_describe_secret_input(const DescribeSecretInput& input);
std::string ser_batch_get_secret_value_input(const BatchGetSecretValueInput& input);

// Success answers; an unreadable body is the operation error's Unhandled variant.
std::expected<GetSecretValueOutput, GetSecretValueError> read_get_secret_value_output(
    const forgel::Headers& headers, std::string_view body);
std::expected<DescribeSecretOutput, DescribeSecretError> read_describe_secret_output(
    const forgel::Headers& headers, std::string_view body);
std::expected<BatchGetSecretValueOutput, BatchGetSecretValueError>
read_batch_get_secret_value_output(const forgel::Headers& headers, std::string_view body);

// Nested readers (nothing for a JSON null).
std::expected<std::optional<ApiErrorType>, json::DeserializeError> read_api_error(
    json::PeekableTokens& tokens, std::uint32_t depth);
std::expected<std::optional<std::vector<ApiErrorType>>, json::DeserializeError> read_api_error_list(
    json::PeekableTokens& tokens, std::uint32_t depth);
// The same two readers under the names the answer reader's own description gives them.
inline std::expected<std::optional<ApiErrorType>, json::DeserializeError> read_api_error_type(
    json::PeekableTokens& tokens, std::uint32_t depth) {
  return read_api_error(tokens, depth);
}
inline std::expected<std::optional<std::vector<ApiErrorType>>, json::DeserializeError>
read_api_error_type_list(json::PeekableTokens& tokens, std::uint32_t depth) {
  return read_api_error_list(tokens, depth);
}
std::expected<std::optional<std::vector<Tag>>, json::DeserializeError> read_tag_list(
    json::PeekableTokens& tokens, std::uint32_t depth);
std::expected<std::optional<std::vector<ReplicationStatusType>>, json::DeserializeError>
read_replication_status_list(json::PeekableTokens& tokens, std::uint32_t depth);

}  // namespace nimbra::vaultra
