/*
 * Gives the vaultra records their debug text and maps the two open enumerations to and from their
 * wire text. Output records and batch entries share one field printer, which always writes the
 * redaction marker in place of secret bytes and text. ReplicationState and FilterKey keep any
 * unrecognised text as an Unknown value, so parsing never fails and as_str gives the received text
 * back. FilterKey relies on two arrays kept in the order of its Kind enumeration.
 */
#include "sdk/sdk-vaultra/model.h"

namespace nimbra::vaultra {

using forgel::DebugStruct;
using forgel::DebugTuple;
using forgel::kSensitiveField;

void debug_fmt(DebugFormatter& f, const GetSecretValueInput& v) {
  DebugStruct(f, "GetSecretValueInput")
      .field("secret_id", v.secret_id)
      .field("version_id", v.version_id)
      .field("version_stage", v.version_stage)
      .finish();
}

namespace {

// A secret value as one answer or one batch entry carries it; the two secret members print the
// redaction text whether set or not.
template <class SecretValue>
DebugStruct& secret_value_fields(DebugStruct& s, const SecretValue& v) {
  // Works for any type with these member names, here GetSecretValueOutput and SecretValueEntry.
  // The secret members are never read, so nothing about them shows in the output, not even whether
  // they are set.
  return s.field("qrn", v.qrn)
      .field("name", v.name)
      .field("version_id", v.version_id)
      .field("secret_binary", kSensitiveField)
      .field("secret_string", kSensitiveField)
      .field("version_stages", v.version_stages)
      .field("created_date", v.created_date);
}

}  // namespace

// The request id follows the shared fields; entries have no request id, so the SecretValueEntry
// printer stops after the shared fields.
void debug_fmt(DebugFormatter& f, const GetSecretValueOutput& v) {
  DebugStruct s(f, "GetSecretValueOutput");
  secret_value_fields(s, v).field("_request_id", v.request_id).finish();
}

void debug_fmt(DebugFormatter& f, const SecretValueEntry& v) {
  DebugStruct s(f, "SecretValueEntry");
  secret_value_fields(s, v).finish();
}

void debug_fmt(DebugFormatter& f, const DescribeSecretInput& v) {
  DebugStruct(f, "DescribeSecretInput").field("secret_id", v.secret_id).finish();
}

void debug_fmt(DebugFormatter& f, const Tag& v) {
  DebugStruct(f, "Tag").field("key", v.key).field("value", v.value).finish();
}

void debug_fmt(DebugFormatter& f, const ExternalSecretRotationMetadataItem& v) {
  DebugStruct(f, "ExternalSecretRotationMetadataItem")
      .field("key", v.key)
      .field("value", v.value)
      .finish();
}

// Matching is exact and case-sensitive. "InSync" gives Kind::InSync, while "insync" leaves kind_
// at its Unknown default and keeps "insync" as the stored value.
ReplicationState ReplicationState::from_text(std::string_view text) {
  ReplicationState s;
  if (text == "Failed") {
    s.kind_ = Kind::Failed;
  } else if (text == "InProgress") {
    s.kind_ = Kind::InProgress;
  } else if (text == "InSync") {
    s.kind_ = Kind::InSync;
  } else {
    s.unknown_.value = std::string(text);
  }
  return s;
}

// For Unknown, the view points into this object's stored text, so it must not outlive the object.
std::string_view ReplicationState::as_str() const {
  switch (kind_) {
    case Kind::Failed:
      return "Failed";
    case Kind::InProgress:
      return "InProgress";
    case Kind::InSync:
      return "InSync";
    case Kind::Unknown:
      break;
  }
  return unknown_.value;
}

// Known states print bare, such as InSync; unknown ones print as an Unknown tuple holding the
// received text.
void debug_fmt(DebugFormatter& f, const ReplicationState& v) {
  if (v.kind() == ReplicationState::Kind::Unknown) {
    DebugTuple(f, "Unknown").field(forgel::UnknownVariantValue{std::string(v.as_str())}).finish();
  } else {
    f.write(v.as_str());
  }
}

void debug_fmt(DebugFormatter& f, const ReplicationStatusType& v) {
  DebugStruct(f, "ReplicationStatusType")
      .field("region", v.region)
      .field("brolt_key_id", v.brolt_key_id)
      .field("status", v.status)
      .field("status_message", v.status_message)
      .field("last_accessed_date", v.last_accessed_date)
      .finish();
}

void debug_fmt(DebugFormatter& f, const RotationRulesType& v) {
  DebugStruct(f, "RotationRulesType")
      .field("automatically_after_days", v.automatically_after_days)
      .field("duration", v.duration)
      .field("schedule_expression", v.schedule_expression)
      .finish();
}

void debug_fmt(DebugFormatter& f, const DescribeSecretOutput& v) {
  DebugStruct(f, "DescribeSecretOutput")
      .field("qrn", v.qrn)
      .field("name", v.name)
      .field("type", v.type)
      .field("description", v.description)
      .field("brolt_key_id", v.brolt_key_id)
      .field("rotation_enabled", v.rotation_enabled)
      .field("rotation_zephra_qrn", v.rotation_zephra_qrn)
      .field("rotation_rules", v.rotation_rules)
      .field("external_secret_rotation_metadata", v.external_secret_rotation_metadata)
      .field("external_secret_rotation_role_qrn", v.external_secret_rotation_role_qrn)
      .field("last_rotated_date", v.last_rotated_date)
      .field("last_changed_date", v.last_changed_date)
      .field("last_accessed_date", v.last_accessed_date)
      .field("deleted_date", v.deleted_date)
      .field("next_rotation_date", v.next_rotation_date)
      .field("tags", v.tags)
      .field("version_ids_to_stages", v.version_ids_to_stages)
      .field("owning_service", v.owning_service)
      .field("created_date", v.created_date)
      .field("primary_region", v.primary_region)
      .field("replication_status", v.replication_status)
      .field("_request_id", v.request_id)
      .finish();
}

namespace {
// Positions must follow FilterKey::Kind. from_text casts the matching index to Kind, so "name" at
// index 2 becomes Kind::Name, and as_str indexes back the same way.
constexpr std::array<std::string_view, 7> kFilterKeys = {
    "all", "description", "name", "owning-service", "primary-region", "tag-key", "tag-value"};
// Debug names in the same order, so debug output shows OwningService where the wire text is
// "owning-service".
constexpr std::array<std::string_view, 7> kFilterKeyNames = {
    "All", "Description", "Name", "OwningService", "PrimaryRegion", "TagKey", "TagValue"};
}  // namespace

// Linear search over seven entries. A case difference such as "Name" finds nothing and is kept as
// Unknown with the text "Name".
FilterKey FilterKey::from_text(std::string_view text) {
  for (std::size_t i = 0; i < kFilterKeys.size(); ++i) {
    if (kFilterKeys[i] == text) return FilterKey(static_cast<Kind>(i));
  }
  FilterKey k(Kind::Unknown);
  k.unknown_.value = std::string(text);
  return k;
}

std::string_view FilterKey::as_str() const {
  // Checked first because Kind::Unknown has the value 7, one past the last index of kFilterKeys.
  if (kind_ == Kind::Unknown) return unknown_.value;
  return kFilterKeys[static_cast<std::size_t>(kind_)];
}

// Known keys print their variant name, not their wire text.
void debug_fmt(DebugFormatter& f, const FilterKey& v) {
  if (v.kind() == FilterKey::Kind::Unknown) {
    DebugTuple(f, "Unknown").field(forgel::UnknownVariantValue{std::string(v.as_str())}).finish();
  } else {
    f.write(kFilterKeyNames[static_cast<std::size_t>(v.kind())]);
  }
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
      .field("_request_id", v.request_id)
      .finish();
}

}  // namespace nimbra::vaultra
