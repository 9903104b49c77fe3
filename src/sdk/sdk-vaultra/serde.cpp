/*
 * Turns the three secret-store operations' inputs into JSON request bodies and reads their JSON
 * answers back into output records. Each writer builds one object through a JsonObjectWriter and
 * writes a key only for a field that is set. Each answer reader walks the top-level members
 * through r::top_level and hands each known name to a field reader. Nested objects and lists go
 * through r::record and r::record_list with a depth count that starts at 1 just under the top
 * object. A body that cannot be read becomes the operation's error through kit::unreadable; a
 * readable one also gets the request id from the headers.
 */
#include "sdk/sdk-vaultra/serde.h"

#include "sdk/client-kit/json_reading.h"
#include "sdk/client-kit/protocol.h"
#include "sdk/forgel-json/serialize.h"

namespace nimbra::vaultra {

namespace r = kit::json;
using forgel::json::JsonObjectWriter;
using forgel::json::PeekableTokens;
using r::assign;
using r::Read;

// ---- Request bodies -----------------------------------------------------------------------

namespace {

// An unset value writes nothing, so the member is absent from the body rather than written as
// null.
void put(JsonObjectWriter& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) o.key(key).string(*v);
}

// Same rule for string lists: an unset list adds no key, while a set but empty list still writes
// the key with an empty array.
void put_list(JsonObjectWriter& o, std::string_view key,
              const std::optional<std::vector<std::string>>& v) {
  if (!v) return;
  auto a = o.key(key).start_array();
  for (const auto& s : *v) a.value().string(s);
  a.finish();
}

}  // namespace

// Members appear in the order of the put calls; an input with only secret_id set gives a body
// holding just the SecretId member.
std::string ser_get_secret_value_input(const GetSecretValueInput& input) {
  std::string out;
  JsonObjectWriter o(out);
  put(o, "SecretId", input.secret_id);
  put(o, "VersionId", input.version_id);
  put(o, "VersionStage", input.version_stage);
  // finish closes the object inside out, so it has to run before out is returned.
  o.finish();
  return out;
}

std::string ser_describe_secret_input(const DescribeSecretInput& input) {
  std::string out;
  JsonObjectWriter o(out);
  put(o, "SecretId", input.secret_id);
  o.finish();
  return out;
}

// Every member is optional: the id list, the filter array, the result limit and the paging token
// are each written only when set, so a default input gives an empty object.
std::string ser_batch_get_secret_value_input(const BatchGetSecretValueInput& input) {
  std::string out;
  JsonObjectWriter o(out);
  put_list(o, "SecretIdList", input.secret_id_list);
  if (input.filters) {
    auto a = o.key("Filters").start_array();
    for (const Filter& filter : *input.filters) {
      auto fo = a.value().start_object();
      // The filter key goes out as its text form through as_str; a filter with neither key nor
      // values is written as an empty object.
      if (filter.key) fo.key("Key").string(filter.key->as_str());
      put_list(fo, "Values", filter.values);
      fo.finish();
    }
    a.finish();
  }
  // The limit is written as a JSON number built from a 64-bit integer.
  if (input.max_results) o.key("MaxResults").number(forgel::Number::from_i64(*input.max_results));
  put(o, "NextToken", input.next_token);
  o.finish();
  return out;
}

// ---- Nested readers -----------------------------------------------------------------------

namespace {

// Record readers answer true once a known member has been read into the record and false for any
// other name, which leaves that member to r::record; the same holds for the top-level lambdas
// further down.
Read<std::optional<Tag>> read_tag(PeekableTokens& t, std::uint32_t depth) {
  return r::record<Tag>(t, depth, [&](Tag& v, std::string_view name, std::uint32_t) -> Read<bool> {
    if (name == "Key") return assign(v.key, r::text(t));
    if (name == "Value") return assign(v.value, r::text(t));
    return false;
  });
}

Read<std::optional<ExternalSecretRotationMetadataItem>> read_rotation_metadata_item(
    PeekableTokens& t, std::uint32_t depth) {
  return r::record<ExternalSecretRotationMetadataItem>(
      t, depth,
      [&](ExternalSecretRotationMetadataItem& v, std::string_view name,
          std::uint32_t) -> Read<bool> {
        if (name == "Key") return assign(v.key, r::text(t));
        if (name == "Value") return assign(v.value, r::text(t));
        return false;
      });
}

Read<std::optional<ReplicationStatusType>> read_replication_status(PeekableTokens& t,
                                                                   std::uint32_t depth) {
  return r::record<ReplicationStatusType>(
      t, depth, [&](ReplicationStatusType& v, std::string_view name, std::uint32_t) -> Read<bool> {
        if (name == "Region") return assign(v.region, r::text(t));
        if (name == "BroltKeyId") return assign(v.brolt_key_id, r::text(t));
        // Status is read as plain text first, so a JSON null leaves status empty and any string
        // goes through ReplicationState::from_text; a read error is passed up unchanged.
        if (name == "Status") {
          auto s = r::text(t);
          if (!s) return std::unexpected(std::move(s).error());
          v.status = *s ? std::optional(ReplicationState::from_text(**s)) : std::nullopt;
          return true;
        }
        if (name == "StatusMessage") return assign(v.status_message, r::text(t));
        // Dates are read as epoch seconds.
        if (name == "LastAccessedDate") return assign(v.last_accessed_date, r::epoch_seconds(t));
        return false;
      });
}

Read<std::optional<RotationRulesType>> read_rotation_rules(PeekableTokens& t, std::uint32_t depth) {
  return r::record<RotationRulesType>(
      t, depth, [&](RotationRulesType& v, std::string_view name, std::uint32_t) -> Read<bool> {
        // AutomaticallyAfterDays is read as a 64-bit integer.
        if (name == "AutomaticallyAfterDays") return assign(v.automatically_after_days, r::i64(t));
        if (name == "Duration") return assign(v.duration, r::text(t));
        if (name == "ScheduleExpression") return assign(v.schedule_expression, r::text(t));
        return false;
      });
}

using StageMap = std::map<std::string, std::vector<std::string>>;

// Written out by hand because the map's values are string lists. A null gives no map and an object
// gives a map, even an empty one; any other token is an error. For example, {"v1":["CURRENT"]}
// gives v1 mapped to [CURRENT].
Read<std::optional<StageMap>> read_version_ids_to_stages(PeekableTokens& t, std::uint32_t depth) {
  // The depth is checked before any token is taken, so input nested too deep fails without being
  // consumed.
  if (depth >= r::kMaxDepth) return std::unexpected(r::custom("maximum nesting depth exceeded"));
  auto first = t.next();
  if (!first) return std::unexpected(std::move(first).error());
  if (r::is(first, r::JsonToken::Kind::ValueNull)) return std::optional<StageMap>();
  if (!r::is(first, r::JsonToken::Kind::StartObject)) {
    return std::unexpected(r::custom("expected start object or null"));
  }
  StageMap map;
  auto read = r::members(t, [&](std::string_view version) -> Read<bool> {
    // Each value is read one level deeper than the map itself.
    auto stages = r::string_list(t, depth + 1);
    if (!stages) return std::unexpected(std::move(stages).error());
    // A null list under a version name fails the whole map rather than being skipped.
    if (!*stages) return std::unexpected(r::custom("dense map cannot contain null values"));
    // If a version name appears twice, the later list replaces the earlier one.
    map.insert_or_assign(std::string(version), std::move(**stages));
    return true;
  });
  if (!read) return std::unexpected(std::move(read).error());
  return std::optional<StageMap>(std::move(map));
}

// Unlike the other records, this one passes its own inner depth to the VersionStages list reader.
Read<std::optional<SecretValueEntry>> read_secret_value_entry(PeekableTokens& t,
                                                              std::uint32_t depth) {
  return r::record<SecretValueEntry>(
      t, depth, [&](SecretValueEntry& v, std::string_view name, std::uint32_t inner) -> Read<bool> {
        if (name == "QRN") return assign(v.qrn, r::text(t));
        if (name == "Name") return assign(v.name, r::text(t));
        if (name == "VersionId") return assign(v.version_id, r::text(t));
        // The binary and string secret values go through the secret readers, not r::text or a
        // plain byte reader.
        if (name == "SecretBinary") return assign(v.secret_binary, r::secret_blob(t));
        if (name == "SecretString") return assign(v.secret_string, r::secret_text(t));
        if (name == "VersionStages") return assign(v.version_stages, r::string_list(t, inner));
        if (name == "CreatedDate") return assign(v.created_date, r::epoch_seconds(t));
        return false;
      });
}

}  // namespace

// Shared with the header, which also exposes it under the read_api_error_type name.
Read<std::optional<ApiErrorType>> read_api_error(PeekableTokens& t, std::uint32_t depth) {
  return r::record<ApiErrorType>(
      t, depth, [&](ApiErrorType& v, std::string_view name, std::uint32_t) -> Read<bool> {
        if (name == "SecretId") return assign(v.secret_id, r::text(t));
        if (name == "ErrorCode") return assign(v.error_code, r::text(t));
        if (name == "Message") return assign(v.message, r::text(t));
        return false;
      });
}

// The list readers hand each element to its record reader through r::record_list.
Read<std::optional<std::vector<ApiErrorType>>> read_api_error_list(PeekableTokens& t,
                                                                   std::uint32_t depth) {
  return r::record_list<ApiErrorType>(t, depth, read_api_error);
}

Read<std::optional<std::vector<Tag>>> read_tag_list(PeekableTokens& t, std::uint32_t depth) {
  return r::record_list<Tag>(t, depth, read_tag);
}

Read<std::optional<std::vector<ReplicationStatusType>>> read_replication_status_list(
    PeekableTokens& t, std::uint32_t depth) {
  return r::record_list<ReplicationStatusType>(t, depth, read_replication_status);
}

// ---- Answers ------------------------------------------------------------------------------

std::expected<GetSecretValueOutput, GetSecretValueError> read_get_secret_value_output(
    const forgel::Headers& headers, std::string_view body) {
  // Fields are filled only for members present in the body; any other field keeps the default of
  // GetSecretValueOutput.
  GetSecretValueOutput out;
  auto read = r::top_level(body, [&](PeekableTokens& t, std::string_view name) -> Read<bool> {
    if (name == "QRN") return assign(out.qrn, r::text(t));
    if (name == "Name") return assign(out.name, r::text(t));
    if (name == "VersionId") return assign(out.version_id, r::text(t));
    if (name == "SecretBinary") return assign(out.secret_binary, r::secret_blob(t));
    if (name == "SecretString") return assign(out.secret_string, r::secret_text(t));
    // Top-level lists are read at depth 1, since they sit one level under the answer object.
    if (name == "VersionStages") return assign(out.version_stages, r::string_list(t, 1));
    if (name == "CreatedDate") return assign(out.created_date, r::epoch_seconds(t));
    return false;
  });
  // On a failed read the partly filled output is dropped and no request id is taken.
  if (!read) return std::unexpected(kit::unreadable<GetSecretValueError>(std::move(read).error()));
  // The request id comes from the response headers, not from the body.
  out.request_id = kit::request_id_of(headers);
  return out;
}

std::expected<DescribeSecretOutput, DescribeSecretError> read_describe_secret_output(
    const forgel::Headers& headers, std::string_view body) {
  DescribeSecretOutput out;
  auto read = r::top_level(body, [&](PeekableTokens& t, std::string_view name) -> Read<bool> {
    if (name == "QRN") return assign(out.qrn, r::text(t));
    if (name == "Name") return assign(out.name, r::text(t));
    if (name == "Type") return assign(out.type, r::text(t));
    if (name == "Description") return assign(out.description, r::text(t));
    if (name == "BroltKeyId") return assign(out.brolt_key_id, r::text(t));
    if (name == "RotationEnabled") return assign(out.rotation_enabled, r::boolean(t));
    if (name == "RotationZephraQRN") return assign(out.rotation_zephra_qrn, r::text(t));
    // Nested records under the top object start at depth 1, as the lists do.
    if (name == "RotationRules") return assign(out.rotation_rules, read_rotation_rules(t, 1));
    if (name == "ExternalSecretRotationMetadata") {
      return assign(
          out.external_secret_rotation_metadata,
          r::record_list<ExternalSecretRotationMetadataItem>(t, 1, read_rotation_metadata_item));
    }
    if (name == "ExternalSecretRotationRoleQrn") {
      return assign(out.external_secret_rotation_role_qrn, r::text(t));
    }
    if (name == "LastRotatedDate") return assign(out.last_rotated_date, r::epoch_seconds(t));
    if (name == "LastChangedDate") return assign(out.last_changed_date, r::epoch_seconds(t));
    if (name == "LastAccessedDate") return assign(out.last_accessed_date, r::epoch_seconds(t));
    if (name == "DeletedDate") return assign(out.deleted_date, r::epoch_seconds(t));
    if (name == "NextRotationDate") return assign(out.next_rotation_date, r::epoch_seconds(t));
    if (name == "Tags") return assign(out.tags, read_tag_list(t, 1));
    if (name == "VersionIdsToStages") {
      return assign(out.version_ids_to_stages, read_version_ids_to_stages(t, 1));
    }
    if (name == "OwningService") return assign(out.owning_service, r::text(t));
    if (name == "CreatedDate") return assign(out.created_date, r::epoch_seconds(t));
    if (name == "PrimaryRegion") return assign(out.primary_region, r::text(t));
    if (name == "ReplicationStatus") {
      return assign(out.replication_status, read_replication_status_list(t, 1));
    }
    return false;
  });
  if (!read) return std::unexpected(kit::unreadable<DescribeSecretError>(std::move(read).error()));
  out.request_id = kit::request_id_of(headers);
  return out;
}

// Per-secret failures arrive in Errors next to SecretValues and are only stored, so an answer with
// a non-empty Errors list still reads as a success.
std::expected<BatchGetSecretValueOutput, BatchGetSecretValueError>
read_batch_get_secret_value_output(const forgel::Headers& headers, std::string_view body) {
  BatchGetSecretValueOutput out;
  auto read = r::top_level(body, [&](PeekableTokens& t, std::string_view name) -> Read<bool> {
    if (name == "SecretValues") {
      return assign(out.secret_values,
                    r::record_list<SecretValueEntry>(t, 1, read_secret_value_entry));
    }
    if (name == "NextToken") return assign(out.next_token, r::text(t));
    if (name == "Errors") return assign(out.errors, read_api_error_list(t, 1));
    return false;
  });
  if (!read) {
    return std::unexpected(kit::unreadable<BatchGetSecretValueError>(std::move(read).error()));
  }
  out.request_id = kit::request_id_of(headers);
  return out;
}

}  // namespace nimbra::vaultra
