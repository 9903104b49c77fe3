#pragma once

// The single sign-on OIDC client: CreateToken (REST-JSON "POST /token", unsigned), its answer
// and modelled errors, and its endpoint rules.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sdk/client-kit/client.h"
#include "sdk/credential-types/secret_string.h"
#include "sdk/forgel-runtime-api/http.h"
#include "sdk/forgel-runtime/instances/service_errors.h"

namespace nimbra::ssooidc {

using forgel::instances::OperationCallError;

struct CreateTokenInput {
  std::optional<std::string> client_id;
  std::optional<SecretString> client_secret;  // redacted
  std::optional<std::string> grant_type;
  std::optional<std::string> device_code;
  std::optional<std::string> code;
  std::optional<SecretString> refresh_token;  // redacted
  std::optional<std::vector<std::string>> scope;
  std::optional<std::string> redirect_uri;
  std::optional<SecretString> code_verifier;  // redacted
};
void debug_fmt(forgel::DebugFormatter& f, const CreateTokenInput& v);

struct CreateTokenOutput {
  std::optional<SecretString> access_token;  // redacted
  std::optional<std::string> token_type;
  std::int32_t expires_in = 0;
  std::optional<SecretString> refresh_token;  // redacted
  std::optional<SecretString> id_token;       // redacted
  std::optional<std::string> request_id;
};
void debug_fmt(forgel::DebugFormatter& f, const CreateTokenOutput& v);

// The "reason" of AccessDeniedException ("BROLT_AccessDeniedException" is BroltAccessDenied) and
// InvalidRequestException ("BROLT_DisabledException" BroltDisabledKey,
// "BROLT_InvalidKeyUsageException" BroltInvalidKeyUsage, "BROLT_InvalidStateException"
// BroltInvalidState, "BROLT_NotFoundException" BroltKeyNotFound); any other text is Unknown.
struct ErrorReason {
  std::string_view variant;  // the variant's name, or "Unknown"
  std::string text;          // as received
  friend bool operator==(const ErrorReason&, const ErrorReason&) = default;
};
void debug_fmt(forgel::DebugFormatter& f, const ErrorReason& v);
ErrorReason access_denied_reason(std::string text);
ErrorReason invalid_request_reason(std::string text);

// The OAuth 2.0 members every modelled error carries, stored as received, and the reason of the
// two exceptions that have one.
struct CreateTokenErrorMembers final : forgel::instances::ExceptionMembers {
  std::optional<std::string> error;
  bool has_reason = false;  // AccessDeniedException and InvalidRequestException
  std::optional<ErrorReason> reason;
  std::optional<std::string> error_description;
  void fmt_before_message(forgel::DebugStruct& s) const override;
};

struct CreateTokenErrorTag {
  static constexpr std::array<std::string_view, 11> kVariants = {
      "AccessDeniedException",       "AuthorizationPendingException", "ExpiredTokenException",
      "InternalServerException",     "InvalidClientException",        "InvalidGrantException",
      "InvalidRequestException",     "InvalidScopeException",         "SlowDownException",
      "UnauthorizedClientException", "UnsupportedGrantTypeException"};
  // "error", "error_description" and, where modelled, "reason" of the error body.
  static std::expected<forgel::instances::SharedExceptionMembers, forgel::BoxError> read_members(
      std::string_view code, std::string_view body);
};
using CreateTokenError = forgel::instances::OperationError<CreateTokenErrorTag>;

// The members of a modelled error; nothing for Unhandled.
const CreateTokenErrorMembers* error_members(const CreateTokenError& error);

const kit::ServiceInfo& service_info();
const kit::RuleSet& endpoint_rules();
kit::ConfigBuilder config_builder();
kit::ConfigBuilder config_from_sdk(const types::SdkConfig& sdk);

std::string ser_create_token_input(const CreateTokenInput& input);
std::expected<CreateTokenOutput, CreateTokenError> read_create_token_output(
    const forgel::Headers& headers, std::string_view body);
const kit::OperationInfo& create_token_info();

class CreateTokenFluentBuilder
    : public kit::FluentBuilder<CreateTokenInput, CreateTokenOutput, CreateTokenError> {
 public:
  // One setter per input member; each replaces the member, also with nothing.
  CreateTokenFluentBuilder& set_client_id(std::optional<std::string> v) {
    input_.client_id = std::move(v);
    return *this;
  }
  CreateTokenFluentBuilder& set_client_secret(std::optional<SecretString> v) {
    input_.client_secret = std::move(v);
    return *this;
  }
  CreateTokenFluentBuilder& set_grant_type(std::optional<std::string> v) {
    input_.grant_type = std::move(v);
    return *this;
  }
  CreateTokenFluentBuilder& set_device_code(std::optional<std::string> v) {
    input_.device_code = std::move(v);
    return *this;
  }
  CreateTokenFluentBuilder& set_code(std::optional<std::string> v) {
    input_.code = std::move(v);
    return *this;
  }
  CreateTokenFluentBuilder& set_refresh_token(std::optional<SecretString> v) {
    input_.refresh_token = std::move(v);
    return *this;
  }
  CreateTokenFluentBuilder& set_scope(std::optional<std::vector<std::string>> v) {
    input_.scope = std::move(v);
    return *this;
  }
  CreateTokenFluentBuilder& set_redirect_uri(std::optional<std::string> v) {
    input_.redirect_uri = std::move(v);
    return *this;
  }
  CreateTokenFluentBuilder& set_code_verifier(std::optional<SecretString> v) {
    input_.code_verifier = std::move(v);
    return *this;
  }

 private:
  friend class Client;
  explicit CreateTokenFluentBuilder(const kit::Client& c) : FluentBuilder(c, create_token_info()) {}
};

class Client : public kit::ServiceClient<Client> {
 public:
  CreateTokenFluentBuilder create_token() const { return CreateTokenFluentBuilder(inner_); }

 private:
  friend class kit::ServiceClient<Client>;
  explicit Client(kit::Client inner) : ServiceClient(std::move(inner)) {}
};

}  // namespace nimbra::ssooidc
