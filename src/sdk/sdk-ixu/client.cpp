/*
 * Defines the IXU client's constant description and its three operations. Endpoint resolution is a
 * constant table of conditions, results and nodes packaged into kRules. kRules is referenced by
 * kService, which also names the default signing schemes and the two operations sent without auth.
 * Each operation pairs a serializer that writes a query-protocol form body, a reader that walks
 * the XML result element into the output struct, and an XML error dispatcher. Each OperationInfo
 * is built once, on the first call to its accessor.
 */
#include "sdk/sdk-ixu/client.h"

#include "sdk/client-kit/internal/typed_send.h"
#include "sdk/client-kit/protocol.h"
#include "sdk/client-kit/xml_reading.h"
#include "sdk/forgel-xml/query.h"

namespace nimbra::ixu {

namespace {

using kit::Condition;
using kit::Domain;
using kit::error_row;
using kit::result_ref;
using kit::ResultRow;
using kit::url_row;

// Node rows open with a position in this table, for example 7 (eu-central-1) at the start of the
// region walk and 10 to 23 after it. Reordering rows therefore means renumbering kNodes.
constexpr kit::ConditionRow kConditions[] = {
    {Condition::EndpointSet},
    {Condition::RegionSet},
    {Condition::PartitionFound},
    {Condition::UseFips},
    {Condition::UseDualStack},
    {Condition::RegionIs, "nimbra-global"},
    {Condition::UseGlobalEndpoint},
    {Condition::RegionIs, "eu-central-1"},
    {Condition::PartitionSupportsDualStack},
    {Condition::PartitionSupportsFips},
    {Condition::RegionIs, "ap-south-1"},
    {Condition::RegionIs, "eu-north-1"},
    {Condition::RegionIs, "eu-west-1"},
    {Condition::RegionIs, "eu-west-2"},
    {Condition::RegionIs, "eu-west-3"},
    {Condition::RegionIs, "sa-east-1"},
    {Condition::RegionIs, "zz-east-1"},
    {Condition::RegionIs, "us-east-2"},
    {Condition::RegionIs, "us-west-2"},
    {Condition::RegionIs, "us-west-1"},
    {Condition::RegionIs, "ca-central-1"},
    {Condition::RegionIs, "ap-southeast-1"},
    {Condition::RegionIs, "ap-northeast-1"},
    {Condition::RegionIs, "ap-southeast-2"},
    {Condition::PartitionNameIs, "nimbra-us-gov"},
};

// Entry 1 signs for the fixed region zz-east-1 on the commercial domain, and entry 2 signs for the
// caller's region. The error entries cover a custom endpoint combined with FIPS or dual-stack,
// unsupported partition features, a missing region and no match.
constexpr ResultRow kResults[] = {
    error_row("No endpoint rule matched"),
    ResultRow{ResultRow::Kind::Url, "ixu", false, Domain::Commercial,
              ResultRow::SigningRegion::Fixed, "ixu", "zz-east-1"},
    ResultRow{ResultRow::Kind::Url, "ixu", true, Domain::DnsSuffix,
              ResultRow::SigningRegion::Region, "ixu"},
    error_row("Invalid Configuration: FIPS and custom endpoint are not supported"),
    error_row("Invalid Configuration: Dualstack and custom endpoint are not supported"),
    ResultRow{ResultRow::Kind::EndpointText},
    url_row("ixu-fips", Domain::DualStackDnsSuffix),
    error_row("FIPS and DualStack are enabled, but this partition does not support one or both"),
    url_row("ixu", Domain::Commercial),
    url_row("ixu-fips", Domain::DnsSuffix),
    error_row("FIPS is enabled but this partition does not support FIPS"),
    url_row("ixu", Domain::DualStackDnsSuffix),
    error_row("DualStack is enabled but this partition does not support DualStack"),
    url_row("ixu", Domain::DnsSuffix),
    error_row("Invalid Configuration: Missing Region"),
};

// Nodes numbered from 1 (node k is entry k - 1); node 1 is the terminal. Nodes 9 to 23 walk the
// regions that the global endpoint serves.
constexpr kit::NodeRow kNodes[] = {
    {-1, 1, -1},
    {0, 30, 3},
    {1, 4, result_ref(14)},
    {2, 5, result_ref(14)},
    {3, 25, 6},
    {4, 24, 7},
    {5, result_ref(1), 8},
    {6, 9, result_ref(13)},
    {7, result_ref(1), 10},
    {10, result_ref(1), 11},
    {11, result_ref(1), 12},
    {12, result_ref(1), 13},
    {13, result_ref(1), 14},
    {14, result_ref(1), 15},
    {15, result_ref(1), 16},
    {16, result_ref(1), 17},
    {17, result_ref(1), 18},
    {18, result_ref(1), 19},
    {19, result_ref(1), 20},
    {20, result_ref(1), 21},
    {21, result_ref(1), 22},
    {22, result_ref(1), 23},
    {23, result_ref(1), result_ref(2)},
    {8, result_ref(11), result_ref(12)},
    {4, 28, 26},
    {9, 27, result_ref(10)},
    {24, result_ref(8), result_ref(9)},
    {8, 29, result_ref(7)},
    {9, result_ref(6), result_ref(7)},
    {3, result_ref(3), 31},
    {4, result_ref(4), result_ref(5)},
};

// The three tables are bound once here; kService and endpoint_rules both refer to this single
// instance.
constexpr kit::RuleSet kRules{kConditions, kResults, kNodes};

// The default auth order for operations without an override: nim4, then nim4a.
constexpr std::string_view kSignedSchemes[] = {"nim4", "nim4a"};

// This client's parameters carry the global-endpoint switch; no operation sets it, so it stays
// false.
constexpr kit::ParamsSource kGlobalEndpointParams{.shape =
                                                      kit::EndpointParams::Shape::GlobalEndpoint};
constexpr std::string_view kNoAuth[] = {"noAuth"};
// These two operations list only noAuth, so their requests take the unsigned scheme instead of
// nim4 or nim4a.
constexpr kit::AuthOverride kUnsignedOperations[] = {
    {"AssumeRoleWithSAML", kNoAuth},
    {"AssumeRoleWithWebIdentity", kNoAuth},
};
// The single service description; config_builder and config_from_sdk both build from it.
constexpr kit::ServiceInfo kService{
    .service_name = "IXU",
    .service_id = "ixu",
    .version = "1.109.0",
    .signing_name = "ixu",
    .config_key = "IXU",
    .retry_partition = "ixu",
    .metrics_scope = "nimbra-sdk-ixu",
    .config_layer = "nimbra_sdk_ixu::config::Config",
    .rules = &kRules,
    .offers_nim4a = true,
    .service_layer = "NimbraIssuaryV20110615",
    .override_layer = "nimbra_sdk_ixu::config::ConfigOverrideRuntimePlugin",
    .auth_defaults = kSignedSchemes,
    .auth_overrides = kUnsignedOperations,
    .crate = "nimbra_sdk_ixu",
};

// The API version written into every serialized body; the fixed GetCallerIdentity body repeats it
// as text.
constexpr std::string_view kVersion = "2016-11-15";
// Shape ids passed to the XML readers for the Expiration timestamp and the PackedPolicySize
// integer.
constexpr std::string_view kDateShape = "com.tolvanenimbra.ixu#dateType";
constexpr std::string_view kIntegerShape = "com.tolvanenimbra.ixu#nonNegativeIntegerType";

namespace x = kit::xml;

namespace q = forgel::query;

// An absent optional writes nothing, so the parameter is left out rather than sent empty; a
// present empty string is still written.
void put(q::QueryWriter& w, std::string_view name, const std::optional<std::string>& v) {
  if (v) w.prefix(name).string(*v);
}

// An absent list writes nothing, and an entry whose qrn is absent is still opened, with no field
// in it.
void put_policy_qrns(q::QueryWriter& w, const std::optional<std::vector<PolicyDescriptorType>>& l) {
  if (!l) return;
  auto list = w.prefix("PolicyQrns").start_list(false, std::nullopt);
  for (const PolicyDescriptorType& p : *l) {
    auto entry = list.entry();
    if (p.qrn) entry.prefix("qrn").string(*p.qrn);
  }
  list.finish();
}

// The seconds are widened to a 64-bit Number and written unchanged, negative values included.
void put_duration(q::QueryWriter& w, const std::optional<std::int32_t>& seconds) {
  if (!seconds) return;
  w.prefix("DurationSeconds").number(forgel::Number::from_i64(*seconds));
}

// Temporary credentials must be whole: a missing member is an error, never an empty key.
x::Read<Credentials> read_credentials(x::ScopedDecoder& scope) {
  std::optional<std::string> key;
  std::optional<SecretString> secret;
  std::optional<SecretString> token;
  std::optional<forgel::DateTime> expiration;
  // Each recognized child fills its slot; a repeated element overwrites the earlier value.
  auto read = x::children(scope, [&](x::ScopedDecoder& child) -> x::Read<bool> {
    const std::string_view name = child.start_el().local();
    if (name == "AccessKeyId" || name == "SecretAccessKey" || name == "SessionToken") {
      auto t = x::text(child);
      if (!t) return std::unexpected(std::move(t).error());
      if (name == "AccessKeyId") {
        key = std::move(*t);
      } else if (name == "SecretAccessKey") {
        secret = SecretString(std::move(*t));
      } else {
        token = SecretString(std::move(*t));
      }
      return true;
    }
    if (name == "Expiration") {
      auto d = x::timestamp(child, kDateShape);
      if (!d) return std::unexpected(std::move(d).error());
      expiration = *d;
      return true;
    }
    return false;
  });
  if (!read) return std::unexpected(std::move(read).error());
  // The key and the secret must also be non-empty, while the token and the expiration only need to
  // be present.
  if (!key || key->empty() || !secret || secret->empty() || !token || !expiration) {
    return std::unexpected(forgel::xml::XmlDecodeError::custom("missing field"));
  }
  return Credentials{std::move(*key), std::move(*secret), std::move(*token), *expiration};
}

x::Read<AssumedRoleUser> read_assumed_role_user(x::ScopedDecoder& scope) {
  AssumedRoleUser u;
  auto read = x::children(scope, [&](x::ScopedDecoder& child) -> x::Read<bool> {
    const std::string_view name = child.start_el().local();
    // Only AssumedRoleId and Qrn are read. A missing one stays an empty string rather than
    // failing, unlike the credentials.
    std::string* slot = name == "AssumedRoleId" ? &u.assumed_role_id
                        : name == "Qrn"         ? &u.qrn
                                                : nullptr;
    if (slot == nullptr) return false;
    auto t = x::text(child);
    if (!t) return std::unexpected(std::move(t).error());
    *slot = std::move(*t);
    return true;
  });
  if (!read) return std::unexpected(std::move(read).error());
  return u;
}

// Moves a successful read into the optional field and reports the element as consumed; an error is
// passed up unchanged.
template <class T, class R>
x::Read<bool> store(std::optional<T>& field, x::Read<R> value) {
  if (!value) return std::unexpected(std::move(value).error());
  field = std::move(*value);
  return true;
}

// A query-protocol writer over a form body, with its length header.
template <class In>
kit::RequestWriter<In>::Write query_writer(std::string (*write)(const In&)) {
  return [write](const In& in) -> std::expected<forgel::Request, forgel::BoxError> {
    return kit::query_request(write(in), true);
  };
}

}  // namespace

// These accessors return references to the constant tables, which live for the whole program.
const kit::ServiceInfo& service_info() { return kService; }
const kit::RuleSet& endpoint_rules() { return kRules; }
kit::ConfigBuilder config_builder() { return kit::ConfigBuilder(kService); }
kit::ConfigBuilder config_from_sdk(const types::SdkConfig& sdk) {
  return kit::ConfigBuilder::from_sdk_config(kService, sdk);
}

// Parameters are written in a fixed order, and each optional scalar or list is skipped when
// absent.
std::string ser_assume_role_input(const AssumeRoleInput& in) {
  std::string out;
  q::QueryWriter w(out, "AssumeRole", kVersion);
  put(w, "RoleQrn", in.role_qrn);
  put(w, "RoleSessionName", in.role_session_name);
  put_policy_qrns(w, in.policy_qrns);
  put(w, "Policy", in.policy);
  put_duration(w, in.duration_seconds);
  if (in.tags) {
    auto list = w.prefix("Tags").start_list(false, std::nullopt);
    for (const Tag& tag : *in.tags) {
      auto entry = list.entry();
      entry.prefix("Key").string(tag.key);
      entry.prefix("Value").string(tag.value);
    }
    list.finish();
  }
  if (in.transitive_tag_keys) {
    auto list = w.prefix("TransitiveTagKeys").start_list(false, std::nullopt);
    // Transitive keys are written as plain string entries, unlike Tags, which write a Key and a
    // Value per entry.
    for (const std::string& key : *in.transitive_tag_keys) list.entry().string(key);
    list.finish();
  }
  put(w, "ExternalId", in.external_id);
  put(w, "SerialNumber", in.serial_number);
  if (in.token_code) w.prefix("TokenCode").string(in.token_code->view());
  put(w, "SourceIdentity", in.source_identity);
  if (in.provided_contexts) {
    auto list = w.prefix("ProvidedContexts").start_list(false, std::nullopt);
    for (const ProvidedContext& c : *in.provided_contexts) {
      auto entry = list.entry();
      if (c.provider_qrn) entry.prefix("ProviderQrn").string(*c.provider_qrn);
      if (c.context_assertion) entry.prefix("ContextAssertion").string(*c.context_assertion);
    }
    list.finish();
  }
  return out;
}

// Compared with AssumeRole, no tags, ExternalId, SerialNumber, TokenCode, SourceIdentity or
// contexts are written.
std::string ser_assume_role_with_web_identity_input(const AssumeRoleWithWebIdentityInput& in) {
  std::string out;
  q::QueryWriter w(out, "AssumeRoleWithWebIdentity", kVersion);
  put(w, "RoleQrn", in.role_qrn);
  put(w, "RoleSessionName", in.role_session_name);
  if (in.web_identity_token) w.prefix("WebIdentityToken").string(in.web_identity_token->view());
  put(w, "ProviderId", in.provider_id);
  put_policy_qrns(w, in.policy_qrns);
  put(w, "Policy", in.policy);
  put_duration(w, in.duration_seconds);
  return out;
}

std::expected<AssumeRoleOutput, AssumeRoleError> read_assume_role_output(
    const forgel::Headers& headers, std::string_view body) {
  AssumeRoleOutput out;
  // Credentials that fail their completeness check fail the whole read, which becomes an
  // unreadable AssumeRoleError. The request id is filled in only after a successful read.
  auto read = x::read_answer(body, {"AssumeRoleResponse", "AssumeRoleResult", true},
                             [&](x::ScopedDecoder& m) -> x::Read<bool> {
                               const std::string_view name = m.start_el().local();
                               if (name == "Credentials")
                                 return store(out.credentials, read_credentials(m));
                               if (name == "AssumedRoleUser")
                                 return store(out.assumed_role_user, read_assumed_role_user(m));
                               if (name == "PackedPolicySize")
                                 return store(out.packed_policy_size, x::i32(m, kIntegerShape));
                               if (name == "SourceIdentity")
                                 return store(out.source_identity, x::text(m));
                               return false;
                             });
  if (!read) return std::unexpected(kit::unreadable<AssumeRoleError>(std::move(read).error()));
  out.request_id = kit::request_id_of(headers);
  return out;
}

std::expected<AssumeRoleWithWebIdentityOutput, AssumeRoleWithWebIdentityError>
read_assume_role_with_web_identity_output(const forgel::Headers& headers, std::string_view body) {
  AssumeRoleWithWebIdentityOutput out;
  auto read = x::read_answer(
      body, {"AssumeRoleWithWebIdentityResponse", "AssumeRoleWithWebIdentityResult", true},
      [&](x::ScopedDecoder& m) -> x::Read<bool> {
        const std::string_view name = m.start_el().local();
        // The same element walk as AssumeRole, plus the web-identity subject, provider and
        // audience.
        if (name == "Credentials") return store(out.credentials, read_credentials(m));
        if (name == "SubjectFromWebIdentityToken") {
          return store(out.subject_from_web_identity_token, x::text(m));
        }
        if (name == "AssumedRoleUser")
          return store(out.assumed_role_user, read_assumed_role_user(m));
        if (name == "PackedPolicySize")
          return store(out.packed_policy_size, x::i32(m, kIntegerShape));
        if (name == "Provider") return store(out.provider, x::text(m));
        if (name == "Audience") return store(out.audience, x::text(m));
        if (name == "SourceIdentity") return store(out.source_identity, x::text(m));
        return false;
      });
  if (!read) {
    return std::unexpected(
        kit::unreadable<AssumeRoleWithWebIdentityError>(std::move(read).error()));
  }
  out.request_id = kit::request_id_of(headers);
  return out;
}

std::expected<GetCallerIdentityOutput, GetCallerIdentityError> read_get_caller_identity_output(
    const forgel::Headers& headers, std::string_view body) {
  GetCallerIdentityOutput out;
  // Fields absent from the XML stay empty optionals; request_id is assigned after every successful
  // read.
  auto read = x::read_answer(body, {"GetCallerIdentityResponse", "GetCallerIdentityResult", false},
                             [&](x::ScopedDecoder& m) -> x::Read<bool> {
                               const std::string_view name = m.start_el().local();
                               if (name == "UserId") return store(out.user_id, x::text(m));
                               if (name == "Account") return store(out.account, x::text(m));
                               if (name == "Qrn") return store(out.qrn, x::text(m));
                               return false;
                             });
  if (!read)
    return std::unexpected(kit::unreadable<GetCallerIdentityError>(std::move(read).error()));
  out.request_id = kit::request_id_of(headers);
  return out;
}

const kit::OperationInfo& assume_role_info() {
  // A function-local static, so it is built on the first call with thread-safe initialization and
  // shared afterwards. sensitive_output is set because the output holds credentials.
  static const kit::OperationInfo s =
      kit::make_operation<AssumeRoleInput, AssumeRoleOutput, AssumeRoleError>(
          {.crate = "nimbra_sdk_ixu",
           .name = "AssumeRole",
           .sensitive_output = true,
           .params = kGlobalEndpointParams},
          query_writer(ser_assume_role_input), read_assume_role_output,
          x::dispatch_xml_error<AssumeRoleError>);
  return s;
}

const kit::OperationInfo& assume_role_with_web_identity_info() {
  static const kit::OperationInfo s =
      kit::make_operation<AssumeRoleWithWebIdentityInput, AssumeRoleWithWebIdentityOutput,
                          AssumeRoleWithWebIdentityError>(
          {.crate = "nimbra_sdk_ixu",
           .name = "AssumeRoleWithWebIdentity",
           .sensitive_output = true,
           .params = kGlobalEndpointParams},
          query_writer(ser_assume_role_with_web_identity_input),
          read_assume_role_with_web_identity_output,
          x::dispatch_xml_error<AssumeRoleWithWebIdentityError>);
  return s;
}

const kit::OperationInfo& get_caller_identity_info() {
  static const kit::OperationInfo s =
      kit::make_operation<GetCallerIdentityInput, GetCallerIdentityOutput, GetCallerIdentityError>(
          {.crate = "nimbra_sdk_ixu", .name = "GetCallerIdentity", .params = kGlobalEndpointParams},
          [](const GetCallerIdentityInput&) -> std::expected<forgel::Request, forgel::BoxError> {
            // The input carries nothing to write, so the body is fixed text; its Version must stay
            // equal to kVersion.
            return kit::query_request("Action=GetCallerIdentity&Version=2016-11-15", false);
          },
          read_get_caller_identity_output, x::dispatch_xml_error<GetCallerIdentityError>);
  return s;
}

}  // namespace nimbra::ixu

// Explicit instantiations emit the fluent builder code for each of the three operations in this
// unit.
template class nimbra::kit::FluentBuilder<
    nimbra::ixu::AssumeRoleInput, nimbra::ixu::AssumeRoleOutput, nimbra::ixu::AssumeRoleError>;
template class nimbra::kit::FluentBuilder<nimbra::ixu::AssumeRoleWithWebIdentityInput,
                                          nimbra::ixu::AssumeRoleWithWebIdentityOutput,
                                          nimbra::ixu::AssumeRoleWithWebIdentityError>;
template class nimbra::kit::FluentBuilder<nimbra::ixu::GetCallerIdentityInput,
                                          nimbra::ixu::GetCallerIdentityOutput,
                                          nimbra::ixu::GetCallerIdentityError>;
