/*
 * Sets up the single sign-on portal client and its one operation, GetRoleCredentials. The service
 * description ties together the shared sign-on endpoint tables, given this service's own host
 * prefixes, and an auth override list that sends the portal operations without signing.
 * ser_get_role_credentials checks the input and builds a GET whose query carries the role and
 * account, with the access token as a header. read_get_role_credentials_output parses the JSON
 * answer. get_role_credentials_info pairs the two with the kit's JSON error reader and is built
 * once. The debug formatters keep credentials and tokens out of debug output.
 */
#include "sdk/sdk-sso/client.h"

#include "sdk/client-kit/internal/typed_send.h"
#include "sdk/client-kit/json_reading.h"
#include "sdk/client-kit/protocol.h"
#include "sdk/forgel-types/build_error.h"

namespace nimbra::sso {

using forgel::DebugStruct;
using forgel::kSensitiveField;

// The access token prints as the redaction marker whatever its value; the role and account print
// as they are.
void debug_fmt(forgel::DebugFormatter& f, const GetRoleCredentialsInput& v) {
  DebugStruct(f, "GetRoleCredentialsInput")
      .field("role_name", v.role_name)
      .field("account_id", v.account_id)
      .field("access_token", kSensitiveField)
      .finish();
}

void debug_fmt(forgel::DebugFormatter& f, const RoleCredentials& v) {
  DebugStruct(f, "RoleCredentials")
      .field("access_key_id", v.access_key_id)
      .field("secret_access_key", kSensitiveField)
      .field("session_token", kSensitiveField)
      .field("expiration", v.expiration)
      .finish();
}

void debug_fmt(forgel::DebugFormatter& f, const GetRoleCredentialsOutput& v) {
  DebugStruct(f, "GetRoleCredentialsOutput")
      // The whole credentials record stays out of debug output, access key id and expiry included.
      .field("role_credentials", kSensitiveField)
      .field("_request_id", v.request_id)
      .finish();
}

namespace {

// Uses the shared sign-on condition and node tables with this service's normal and FIPS host
// prefixes. ssooidc builds its rules the same way.
constexpr auto kResults = kit::sso_results("portal.sso", "portal.sso-fips");
constexpr kit::RuleSet kRules{kit::kSsoConditions, kResults, kit::kSsoNodes};

constexpr std::string_view kNoAuth[] = {"noAuth"};
// Operations listed here use the noAuth scheme instead of request signing.
constexpr kit::AuthOverride kUnsignedOperations[] = {
    {"GetRoleCredentials", kNoAuth},
    {"ListAccountRoles", kNoAuth},
    {"ListAccounts", kNoAuth},
    {"Logout", kNoAuth},
};
constexpr kit::ServiceInfo kService{
    .service_name = "SSO",
    .service_id = "sso",
    .version = "1.104.0",
    .signing_name = "nimbrassoportal",
    .config_key = "SSO",
    .retry_partition = "sso",
    .metrics_scope = "nimbra-sdk-sso",
    .config_layer = "nimbra_sdk_sso::config::Config",
    .rules = &kRules,
    .service_layer = "KvrPortalService",
    .override_layer = "nimbra_sdk_sso::config::ConfigOverrideRuntimePlugin",
    .auth_overrides = kUnsignedOperations,
    .crate = "nimbra_sdk_sso",
};

namespace r = kit::json;

// A header value may hold tab, visible ASCII and bytes of 0x80 and above.
bool valid_header_value(std::string_view v) {
  // Every control byte except tab is rejected, and so is DEL. For example, a token ending in a
  // newline fails at byte 0x0A. An empty value passes.
  for (unsigned char c : v) {
    if (c == '\t' || (c >= 0x20 && c != 0x7F)) continue;
    return false;
  }
  return true;
}

}  // namespace

const kit::ServiceInfo& service_info() { return kService; }
const kit::RuleSet& endpoint_rules() { return kRules; }
kit::ConfigBuilder config_builder() { return kit::ConfigBuilder(kService); }
kit::ConfigBuilder config_from_sdk(const types::SdkConfig& sdk) {
  return kit::ConfigBuilder::from_sdk_config(kService, sdk);
}

std::expected<forgel::Request, forgel::BoxError> ser_get_role_credentials(
    const GetRoleCredentialsInput& in) {
  using forgel::BuildError;
  // Both query parameters must be present and non-empty. They are checked in this order, so when
  // both are missing the error names role_name.
  if (!in.role_name || in.role_name->empty()) {
    return std::unexpected(std::make_unique<BuildError>(
        BuildError::missing_field("role_name", "cannot be empty or unset")));
  }
  if (!in.account_id || in.account_id->empty()) {
    return std::unexpected(std::make_unique<BuildError>(
        BuildError::missing_field("account_id", "cannot be empty or unset")));
  }
  // Each value is percent-encoded before joining. For example, role Admin and account 123 give
  // /federation/credentials?role_name=Admin&account_id=123.
  const std::string target =
      "/federation/credentials?role_name=" + kit::percent_encode(*in.role_name) +
      "&account_id=" + kit::percent_encode(*in.account_id);
  forgel::Request request = kit::make_request("GET", target, {}, std::string(), false);
  // With no token, the request goes out without the bearer header. A token is checked before
  // insertion, so a bad value fails the build with a field error.
  if (in.access_token) {
    // The token never appears in the error, only the redaction text.
    if (!valid_header_value(in.access_token->view())) {
      return std::unexpected(std::make_unique<BuildError>(BuildError::invalid_field(
          "access_token",
          "`*** Sensitive Data Redacted ***` cannot be used as a header value: failed to parse "
          "header value")));
    }
    request.headers.insert("x-qel-sso_bearer_token", in.access_token->view(), true);
  }
  return request;
}

std::expected<GetRoleCredentialsOutput, GetRoleCredentialsError> read_get_role_credentials_output(
    const forgel::Headers& headers, std::string_view body) {
  GetRoleCredentialsOutput out;
  // Only roleCredentials is read. Its members fill a RoleCredentials, with the secret key and the
  // session token read as secret text; other names return false.
  auto read = r::top_level(body, [&](r::PeekableTokens& t, std::string_view name) -> r::Read<bool> {
    if (name != "roleCredentials") return false;
    return r::assign(
        out.role_credentials,
        r::record<RoleCredentials>(
            t, 1, [&](RoleCredentials& c, std::string_view m, std::uint32_t) -> r::Read<bool> {
              if (m == "accessKeyId") return r::assign(c.access_key_id, r::text(t));
              if (m == "secretAccessKey") return r::assign(c.secret_access_key, r::secret_text(t));
              if (m == "sessionToken") return r::assign(c.session_token, r::secret_text(t));
              if (m == "expiration") {
                auto v = r::i64(t);
                if (!v) return std::unexpected(std::move(v).error());
                // A null expiration gives 0, the same value an absent one keeps from the struct
                // default.
                c.expiration = v->value_or(0);
                return true;
              }
              return false;
            }));
  });
  // A parse failure becomes the unreadable-answer error and yields no output. The request id is
  // read only after a clean parse.
  if (!read) {
    return std::unexpected(kit::unreadable<GetRoleCredentialsError>(std::move(read).error()));
  }
  out.request_id = kit::request_id_of(headers);
  return out;
}

// Built once on the first call and shared by every GetRoleCredentials call. It uses the kit's
// lower-case "message" error reader.
const kit::OperationInfo& get_role_credentials_info() {
  static const kit::OperationInfo s =
      kit::make_operation<GetRoleCredentialsInput, GetRoleCredentialsOutput,
                          GetRoleCredentialsError>(
          {.crate = "nimbra_sdk_sso", .name = "GetRoleCredentials", .sensitive_output = true},
          ser_get_role_credentials, read_get_role_credentials_output,
          kit::json_error_lower_message<GetRoleCredentialsError>);
  return s;
}

}  // namespace nimbra::sso

// This explicit instantiation compiles the FluentBuilder members for this operation in this file.
template class nimbra::kit::FluentBuilder<nimbra::sso::GetRoleCredentialsInput,
                                          nimbra::sso::GetRoleCredentialsOutput,
                                          nimbra::sso::GetRoleCredentialsError>;
