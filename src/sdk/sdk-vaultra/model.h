/*
 * Plain records with optional members mirror the three operations' inputs and outputs, each with a
 * debug_fmt declared beside it and defined in model.cpp. ReplicationState and FilterKey store a
 * kind, plus the received text when that text is not recognised. FilterBuilder assembles a Filter
 * one value at a time. Three error tags list each operation's modelled error codes for the
 * OperationError template.
 */
#pragma once

// The secret-store client's records: the inputs and outputs of GetSecretValue, DescribeSecret
// and BatchGetSecretValue, their nested records, the operation errors and their debug forms.
// Secret values are held in SecretString (text) and SecureBuffer (bytes) and always print the
// redaction text.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/core/secure_buffer.h"
#include "sdk/credential-types/secret_string.h"
#include "sdk/forgel-runtime/instances/service_errors.h"
#include "sdk/forgel-types/date_time.h"
#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/unknown_variant.h"

namespace nimbra::vaultra {

using forgel::DateTime;
using forgel::DebugFormatter;
using forgel::instances::OperationError;

// ---- GetSecretValue -----------------------------------------------------------------------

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
  std::optional<crypto::SecureBuffer> secret_binary;  // sensitive (the bytes)
  std::optional<SecretString> secret_string;          // sensitive
  std::optional<std::vector<std::string>> version_stages;
  std::optional<DateTime> created_date;
  // Printed as _request_id by debug_fmt.
  std::optional<std::string> request_id;
};
void debug_fmt(DebugFormatter& f, const GetSecretValueOutput& v);

// ---- DescribeSecret -----------------------------------------------------------------------

struct DescribeSecretInput {
  std::optional<std::string> secret_id;
};
void debug_fmt(DebugFormatter& f, const DescribeSecretInput& v);

struct Tag {
  std::optional<std::string> key;
  std::optional<std::string> value;
  // Defaulted equality compares key and value, and two unset members count as equal.
  friend bool operator==(const Tag&, const Tag&) = default;
};
void debug_fmt(DebugFormatter& f, const Tag& v);

struct ExternalSecretRotationMetadataItem {
  std::optional<std::string> key;
  std::optional<std::string> value;
  friend bool operator==(const ExternalSecretRotationMetadataItem&,
                         const ExternalSecretRotationMetadataItem&) = default;
};
void debug_fmt(DebugFormatter& f, const ExternalSecretRotationMetadataItem& v);

// A replication state; an unknown text survives as Unknown.
class ReplicationState {
 public:
  // Unknown comes last, after the three recognised states.
  enum class Kind : std::uint8_t { Failed, InProgress, InSync, Unknown };
  static ReplicationState from_text(std::string_view text);
  Kind kind() const { return kind_; }
  std::string_view as_str() const;
  friend bool operator==(const ReplicationState&, const ReplicationState&) = default;

 private:
  // A ReplicationState that from_text did not make reads as Unknown.
  Kind kind_ = Kind::Unknown;
  // Meaningful only when kind_ is Unknown. from_text leaves it untouched for known kinds, so the
  // defaulted == finds two equal known states equal.
  forgel::UnknownVariantValue unknown_;
};
void debug_fmt(DebugFormatter& f, const ReplicationState& v);

struct ReplicationStatusType {
  std::optional<std::string> region;
  std::optional<std::string> brolt_key_id;
  std::optional<ReplicationState> status;
  std::optional<std::string> status_message;
  std::optional<DateTime> last_accessed_date;
};
void debug_fmt(DebugFormatter& f, const ReplicationStatusType& v);

struct RotationRulesType {
  std::optional<std::int64_t> automatically_after_days;
  std::optional<std::string> duration;
  std::optional<std::string> schedule_expression;
};
void debug_fmt(DebugFormatter& f, const RotationRulesType& v);

struct DescribeSecretOutput {
  std::optional<std::string> qrn;
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::string> description;
  std::optional<std::string> brolt_key_id;
  std::optional<bool> rotation_enabled;
  std::optional<std::string> rotation_zephra_qrn;
  std::optional<RotationRulesType> rotation_rules;
  std::optional<std::vector<ExternalSecretRotationMetadataItem>> external_secret_rotation_metadata;
  std::optional<std::string> external_secret_rotation_role_qrn;
  std::optional<DateTime> last_rotated_date;
  std::optional<DateTime> last_changed_date;
  std::optional<DateTime> last_accessed_date;
  std::optional<DateTime> deleted_date;
  std::optional<DateTime> next_rotation_date;
  std::optional<std::vector<Tag>> tags;
  // Version id to its stage labels; the order of the map is not part of the answer.
  std::optional<std::map<std::string, std::vector<std::string>>> version_ids_to_stages;
  std::optional<std::string> owning_service;
  std::optional<DateTime> created_date;
  std::optional<std::string> primary_region;
  std::optional<std::vector<ReplicationStatusType>> replication_status;
  std::optional<std::string> request_id;
};
void debug_fmt(DebugFormatter& f, const DescribeSecretOutput& v);

// ---- BatchGetSecretValue ------------------------------------------------------------------

class FilterKey {
 public:
  // The enumerator values 0 to 6 double as indexes into kFilterKeys and kFilterKeyNames in
  // model.cpp. A new kind therefore goes before Unknown and into both arrays at the same position.
  enum class Kind : std::uint8_t {
    All,
    Description,
    Name,
    OwningService,
    PrimaryRegion,
    TagKey,
    TagValue,
    Unknown
  };
  // This is the only constructor, so every FilterKey has a kind, and Kind::Name can be passed
  // wherever a FilterKey is expected.
  FilterKey(Kind k) : kind_(k) {}  // NOLINT: the variants read as values
  static FilterKey from_text(std::string_view text);
  Kind kind() const { return kind_; }
  std::string_view as_str() const;
  friend bool operator==(const FilterKey&, const FilterKey&) = default;

 private:
  // Has no default initializer; the constructor above always sets it.
  Kind kind_;
  forgel::UnknownVariantValue unknown_;
};
void debug_fmt(DebugFormatter& f, const FilterKey& v);

struct Filter {
  std::optional<FilterKey> key;
  std::optional<std::vector<std::string>> values;
};
void debug_fmt(DebugFormatter& f, const Filter& v);

// `key` replaces the key; `values` appends one value (starting the list when there is none).
class FilterBuilder {
 public:
  FilterBuilder& key(FilterKey k) {
    filter_.key = std::move(k);
    return *this;
  }
  FilterBuilder& values(std::string value) {
    if (!filter_.values) filter_.values.emplace();
    filter_.values->push_back(std::move(value));
    return *this;
  }
  // Returns a copy and leaves the builder as it is, so a second build repeats every value added so
  // far.
  Filter build() const { return filter_; }

 private:
  Filter filter_;
};

struct BatchGetSecretValueInput {
  std::optional<std::vector<std::string>> secret_id_list;
  std::optional<std::vector<Filter>> filters;
  std::optional<std::int32_t> max_results;
  std::optional<std::string> next_token;
};
void debug_fmt(DebugFormatter& f, const BatchGetSecretValueInput& v);

// Same secret members as GetSecretValueOutput, but no request_id. The shared printer needs these
// names to stay in step with that record.
struct SecretValueEntry {
  std::optional<std::string> qrn;
  std::optional<std::string> name;
  std::optional<std::string> version_id;
  std::optional<crypto::SecureBuffer> secret_binary;  // sensitive
  std::optional<SecretString> secret_string;          // sensitive
  std::optional<std::vector<std::string>> version_stages;
  std::optional<DateTime> created_date;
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
  std::optional<std::string> request_id;
};
void debug_fmt(DebugFormatter& f, const BatchGetSecretValueOutput& v);

// ---- Errors -------------------------------------------------------------------------------

struct GetSecretValueErrorTag {
  // kOperation names the operation, and kVariants lists the error codes it models; each tag lists
  // its own subset.
  static constexpr std::string_view kOperation = "GetSecretValue";
  static constexpr std::array<std::string_view, 5> kVariants = {
      "DecryptionFailure", "InternalServiceError", "InvalidParameterException",
      "InvalidRequestException", "ResourceNotFoundException"};
};
struct DescribeSecretErrorTag {
  static constexpr std::string_view kOperation = "DescribeSecret";
  static constexpr std::array<std::string_view, 3> kVariants = {
      "InternalServiceError", "InvalidParameterException", "ResourceNotFoundException"};
};
struct BatchGetSecretValueErrorTag {
  static constexpr std::string_view kOperation = "BatchGetSecretValue";
  // The only tag with InvalidNextTokenException, and the only input with a next_token.
  static constexpr std::array<std::string_view, 6> kVariants = {
      "DecryptionFailure",         "InternalServiceError",    "InvalidNextTokenException",
      "InvalidParameterException", "InvalidRequestException", "ResourceNotFoundException"};
};
using GetSecretValueError = OperationError<GetSecretValueErrorTag>;
using DescribeSecretError = OperationError<DescribeSecretErrorTag>;
using BatchGetSecretValueError = OperationError<BatchGetSecretValueErrorTag>;

}  // namespace nimbra::vaultra
