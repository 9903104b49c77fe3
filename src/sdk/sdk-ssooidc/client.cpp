/*
 * Sets up the sign-on token service client and its CreateToken operation. CreateToken posts a JSON
 * body built by ser_create_token_input to /token and reads the answer with
 * read_create_token_output; create_token_info pairs the two once. For error answers,
 * CreateTokenErrorTag::read_members reads error and error_description. For AccessDeniedException
 * and InvalidRequestException it also reads a reason, which access_denied_reason or
 * invalid_request_reason maps from its wire text to a named variant; unmatched text is kept as
 * Unknown. error_members returns those fields from a CreateTokenError.
 */
#include "sdk/sdk-ssooidc/client.h"

#include "sdk/client-kit/internal/typed_send.h"
#include "sdk/client-kit/json_reading.h"
#include "sdk/client-kit/protocol.h"
#include "sdk/forgel-json/serialize.h"

namespace nimbra::ssooidc {

using forgel::DebugStruct;
using forgel::kSensitiveField;

// client_secret, refresh_token and code_verifier print as the redaction marker whatever their
// value.
void debug_fmt(forgel::DebugFormatter& f, const CreateTokenInput& v) {
  DebugStruct(f, "CreateTokenInput")
      .field("client_id", v.client_id)
      .field("client_secret", kSensitiveField)
      .field("grant_type", v.grant_type)
      .field("device_code", v.device_code)
      .field("code", v.code)
      .field("refresh_token", kSensitiveField)
      .field("scope", v.scope)
      .field("redirect_uri", v.redirect_uri)
      .field("code_verifier", kSensitiveField)
      .finish();
}

// All three tokens print as the redaction marker; the token type and expiry print as they are.
void debug_fmt(forgel::DebugFormatter& f, const CreateTokenOutput& v) {
  DebugStruct(f, "CreateTokenOutput")
      .field("access_token", kSensitiveField)
      .field("token_type", v.token_type)
      .field("expires_in", v.expires_in)
      .field("refresh_token", kSensitiveField)
      .field("id_token", kSensitiveField)
      .field("_request_id", v.request_id)
      .finish();
}

namespace {

constexpr auto kResults = kit::sso_results("oidc", "oidc-fips");
constexpr kit::RuleSet kRules{kit::kSsoConditions, kResults, kit::kSsoNodes};

constexpr std::string_view kNoAuth[] = {"noAuth"};
// These three operations are sent without signing, under the noAuth scheme.
constexpr kit::AuthOverride kUnsignedOperations[] = {
    {"CreateToken", kNoAuth},
    {"RegisterClient", kNoAuth},
    {"StartDeviceAuthorization", kNoAuth},
};
constexpr kit::ServiceInfo kService{
    .service_name = "SSO OIDC",
    .service_id = "ssooidc",
    .version = "1.106.0",
    .signing_name = "sso-oauth",
    .config_key = "SSO OIDC",
    .retry_partition = "ssooidc",
    .metrics_scope = "nimbra-sdk-ssooidc",
    .config_layer = "nimbra_sdk_ssooidc::config::Config",
    .rules = &kRules,
    .service_layer = "NimbraSSOOIDCService",
    .override_layer = "nimbra_sdk_ssooidc::config::ConfigOverrideRuntimePlugin",
    .auth_overrides = kUnsignedOperations,
    .crate = "nimbra_sdk_ssooidc",
};

namespace r = kit::json;

}  // namespace

const kit::ServiceInfo& service_info() { return kService; }
const kit::RuleSet& endpoint_rules() { return kRules; }
kit::ConfigBuilder config_builder() { return kit::ConfigBuilder(kService); }
kit::ConfigBuilder config_from_sdk(const types::SdkConfig& sdk) {
  return kit::ConfigBuilder::from_sdk_config(kService, sdk);
}

// A known variant prints by its name alone. Unmatched text prints as Unknown, wrapping
// UnknownVariantValue around the text's debug form.
void debug_fmt(forgel::DebugFormatter& f, const ErrorReason& v) {
  if (v.variant != "Unknown") {
    f.write(v.variant);
    return;
  }
  forgel::DebugTuple(f, "Unknown")
      .field_raw("UnknownVariantValue(" + forgel::debug_string(v.text) + ")")
      .finish();
}

namespace {

// Compares the text exactly against each wire value, in order, and keeps the original text either
// way. For example, invalid_request_reason("BROLT_NotFoundException") gives the variant
// BroltKeyNotFound, while any other text, including a difference only in case, gives Unknown.
ErrorReason reason_of(std::string text,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> known) {
  for (const auto& [wire, variant] : known) {
    if (text == wire) return {variant, std::move(text)};
  }
  return {"Unknown", std::move(text)};
}

}  // namespace

ErrorReason access_denied_reason(std::string text) {
  return reason_of(std::move(text), {{"BROLT_AccessDeniedException", "BroltAccessDenied"}});
}

ErrorReason invalid_request_reason(std::string text) {
  return reason_of(std::move(text), {{"BROLT_DisabledException", "BroltDisabledKey"},
                                     {"BROLT_InvalidKeyUsageException", "BroltInvalidKeyUsage"},
                                     {"BROLT_InvalidStateException", "BroltInvalidState"},
                                     {"BROLT_NotFoundException", "BroltKeyNotFound"}});
}

// reason is printed only for codes that can carry one, so other errors show no reason field at
// all.
void CreateTokenErrorMembers::fmt_before_message(forgel::DebugStruct& s) const {
  s.field("error", error);
  if (has_reason) s.field("reason", reason);
  s.field("error_description", error_description);
}

// Returns null when the error has no modelled record, or when its members are not
// CreateTokenErrorMembers.
const CreateTokenErrorMembers* error_members(const CreateTokenError& error) {
  const auto* record = error.as_modelled();
  if (record == nullptr) return nullptr;
  return dynamic_cast<const CreateTokenErrorMembers*>(record->members());
}

std::expected<forgel::instances::SharedExceptionMembers, forgel::BoxError>
CreateTokenErrorTag::read_members(std::string_view code, std::string_view body) {
  // Every error code gets a members record, which may stay empty. The reason parser is chosen from
  // the code before reading, and has_reason records whether one applies.
  auto members = std::make_shared<CreateTokenErrorMembers>();
  ErrorReason (*parse_reason)(std::string) = code == "AccessDeniedException" ? access_denied_reason
                                             : code == "InvalidRequestException"
                                                 ? invalid_request_reason
                                                 : nullptr;
  members->has_reason = parse_reason != nullptr;
  auto read = r::top_level(body, [&](r::PeekableTokens& t, std::string_view name) -> r::Read<bool> {
    if (name == "error") return r::assign(members->error, r::text(t));
    if (name == "error_description") return r::assign(members->error_description, r::text(t));
    // For codes without a parser, reason returns false like any unknown member. Calling reset()
    // first means that when the key repeats, a later null clears an earlier value; a null reason
    // leaves the field empty.
    if (name == "reason" && parse_reason != nullptr) {
      auto v = r::text(t);
      if (!v) return std::unexpected(std::move(v).error());
      members->reason.reset();
      if (*v) members->reason = parse_reason(std::move(**v));
      return true;
    }
    return false;
  });
  if (!read) {
    return std::unexpected(std::make_unique<r::DeserializeError>(std::move(read).error()));
  }
  return members;
}

// Keys are written in a fixed order, and only when set. Secrets go into the body as plain strings.
// A present but empty scope list still writes "scope": [], while an absent one writes nothing.
std::string ser_create_token_input(const CreateTokenInput& in) {
  std::string out;
  forgel::json::JsonObjectWriter o(out);
  auto put = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) o.key(key).string(*v);
  };
  auto put_secret = [&](std::string_view key, const std::optional<SecretString>& v) {
    if (v) o.key(key).string(v->view());
  };
  put("clientId", in.client_id);
  put_secret("clientSecret", in.client_secret);
  put("code", in.code);
  put_secret("codeVerifier", in.code_verifier);
  put("deviceCode", in.device_code);
  put("grantType", in.grant_type);
  put("redirectUri", in.redirect_uri);
  put_secret("refreshToken", in.refresh_token);
  if (in.scope) {
    auto a = o.key("scope").start_array();
    for (const auto& s : *in.scope) a.value().string(s);
    a.finish();
  }
  o.finish();
  return out;
}

// The access, refresh and id tokens are read as secret text. A null or absent expiresIn leaves 0.
// A parse failure yields the unreadable-answer error, and no request id is read.
std::expected<CreateTokenOutput, CreateTokenError> read_create_token_output(
    const forgel::Headers& headers, std::string_view body) {
  CreateTokenOutput out;
  auto read = r::top_level(body, [&](r::PeekableTokens& t, std::string_view name) -> r::Read<bool> {
    if (name == "accessToken") return r::assign(out.access_token, r::secret_text(t));
    if (name == "tokenType") return r::assign(out.token_type, r::text(t));
    if (name == "refreshToken") return r::assign(out.refresh_token, r::secret_text(t));
    if (name == "idToken") return r::assign(out.id_token, r::secret_text(t));
    if (name == "expiresIn") {
      auto v = r::i32(t);
      if (!v) return std::unexpected(std::move(v).error());
      out.expires_in = v->value_or(0);
      return true;
    }
    return false;
  });
  if (!read) return std::unexpected(kit::unreadable<CreateTokenError>(std::move(read).error()));
  out.request_id = kit::request_id_of(headers);
  return out;
}

// Built once on the first call. The request lambda makes a POST to /token with a JSON content type
// and a body from ser_create_token_input.
const kit::OperationInfo& create_token_info() {
  static const kit::OperationInfo s =
      kit::make_operation<CreateTokenInput, CreateTokenOutput, CreateTokenError>(
          {.crate = "nimbra_sdk_ssooidc", .name = "CreateToken", .sensitive_output = true},
          [](const CreateTokenInput& in) -> std::expected<forgel::Request, forgel::BoxError> {
            return kit::make_request("POST", "/token", {{"content-type", "application/json"}},
                                     ser_create_token_input(in), true);
          },
          read_create_token_output);
  return s;
}

}  // namespace nimbra::ssooidc

// This explicit instantiation compiles the FluentBuilder members for CreateToken in this file.
template class nimbra::kit::FluentBuilder<nimbra::ssooidc::CreateTokenInput,
                                          nimbra::ssooidc::CreateTokenOutput,
                                          nimbra::ssooidc::CreateTokenError>;
