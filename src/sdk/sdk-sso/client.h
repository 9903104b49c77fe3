/*
 * Declares the portal operation's input, output and error types, plus the Client that hands out a
 * fluent builder for it. The builder's setters fill a GetRoleCredentialsInput in place. At
 * construction, the builder is bound to the operation description from get_role_credentials_info.
 * Only Client can create a builder, and only the kit's ServiceClient base can create a Client.
 */
#pragma once

// The single sign-on portal client: GetRoleCredentials (REST, unsigned, the access token in a
// bearer header), its JSON answer and errors, and its endpoint rules.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "sdk/client-kit/client.h"
#include "sdk/credential-types/secret_string.h"
#include "sdk/forgel-runtime-api/http.h"
#include "sdk/forgel-runtime/instances/service_errors.h"

namespace nimbra::sso {

using forgel::instances::OperationCallError;

struct GetRoleCredentialsInput {
  std::optional<std::string> role_name;
  std::optional<std::string> account_id;
  std::optional<SecretString> access_token;  // bearer token: never printed
};
void debug_fmt(forgel::DebugFormatter& f, const GetRoleCredentialsInput& v);

// expiration stays 0 when the answer omits it or sends null.
struct RoleCredentials {
  std::optional<std::string> access_key_id;
  std::optional<SecretString> secret_access_key;
  std::optional<SecretString> session_token;
  std::int64_t expiration = 0;  // milliseconds since the epoch
};
void debug_fmt(forgel::DebugFormatter& f, const RoleCredentials& v);

struct GetRoleCredentialsOutput {
  std::optional<RoleCredentials> role_credentials;
  std::optional<std::string> request_id;
};
void debug_fmt(forgel::DebugFormatter& f, const GetRoleCredentialsOutput& v);

// The error codes this operation recognises as modelled errors.
struct GetRoleCredentialsErrorTag {
  static constexpr std::array<std::string_view, 4> kVariants = {
      "InvalidRequestException", "ResourceNotFoundException", "TooManyRequestsException",
      "UnauthorizedException"};
};
using GetRoleCredentialsError = forgel::instances::OperationError<GetRoleCredentialsErrorTag>;

const kit::ServiceInfo& service_info();
const kit::RuleSet& endpoint_rules();
kit::ConfigBuilder config_builder();
kit::ConfigBuilder config_from_sdk(const types::SdkConfig& sdk);

std::expected<forgel::Request, forgel::BoxError> ser_get_role_credentials(
    const GetRoleCredentialsInput& input);
std::expected<GetRoleCredentialsOutput, GetRoleCredentialsError> read_get_role_credentials_output(
    const forgel::Headers& headers, std::string_view body);
const kit::OperationInfo& get_role_credentials_info();

class GetRoleCredentialsFluentBuilder
    : public kit::FluentBuilder<GetRoleCredentialsInput, GetRoleCredentialsOutput,
                                GetRoleCredentialsError> {
 public:
  // Each setter replaces any earlier value and returns the builder, so calls chain.
  GetRoleCredentialsFluentBuilder& role_name(std::string v) {
    input_.role_name = std::move(v);
    return *this;
  }
  GetRoleCredentialsFluentBuilder& account_id(std::string v) {
    input_.account_id = std::move(v);
    return *this;
  }
  // The token is held as a SecretString from here through to the request header.
  GetRoleCredentialsFluentBuilder& access_token(SecretString v) {
    input_.access_token = std::move(v);
    return *this;
  }

 private:
  friend class Client;
  // Private, so only Client creates builders, each tied to the one static operation description.
  explicit GetRoleCredentialsFluentBuilder(const kit::Client& c)
      : FluentBuilder(c, get_role_credentials_info()) {}
};

class Client : public kit::ServiceClient<Client> {
 public:
  // Each call gives a new builder that refers to this client's inner client.
  GetRoleCredentialsFluentBuilder get_role_credentials() const {
    return GetRoleCredentialsFluentBuilder(inner_);
  }

 private:
  friend class kit::ServiceClient<Client>;
  // Private, with ServiceClient as a friend, so clients come only from the kit's construction
  // paths.
  explicit Client(kit::Client inner) : ServiceClient(std::move(inner)) {}
};

}  // namespace nimbra::sso
