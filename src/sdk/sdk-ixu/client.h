/*
 * Declares the client for the security-token service and the fluent builders it hands out for its
 * three operations. A caller gets a builder from a Client method and chains setters that fill the
 * input record the builder inherits. The kit::FluentBuilder base is given the operation's
 * OperationInfo when the builder is made. The free functions declared beside them turn input
 * records into query bodies, and turn response headers and bodies into either an output or the
 * operation's typed error. Only Client can make a builder, and only the ServiceClient base can
 * make a Client.
 */
#pragma once

// The security-token (Issuary) client: configuration builder, client, the fluent builders of
// AssumeRole, AssumeRoleWithWebIdentity (unsigned) and GetCallerIdentity, the query bodies and
// XML answer readers, and the endpoint rules with the global-endpoint region list.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sdk/client-kit/client.h"
#include "sdk/forgel-runtime-api/http.h"
#include "sdk/sdk-ixu/model.h"

namespace nimbra::ixu {

using forgel::instances::OperationCallError;

// The service identity and endpoint rule set are returned by reference; config_from_sdk seeds a
// configuration builder from an SdkConfig, where config_builder takes no input.
const kit::ServiceInfo& service_info();
const kit::RuleSet& endpoint_rules();
kit::ConfigBuilder config_builder();
kit::ConfigBuilder config_from_sdk(const types::SdkConfig& sdk);

// Each serializer takes a whole input record and returns the query body as a string.
std::string ser_assume_role_input(const AssumeRoleInput& input);
std::string ser_assume_role_with_web_identity_input(const AssumeRoleWithWebIdentityInput& input);
// Readers take the response headers alongside the body and return either the parsed output or, in
// the unexpected slot, the operation's OperationError.
std::expected<AssumeRoleOutput, AssumeRoleError> read_assume_role_output(
    const forgel::Headers& headers, std::string_view body);
std::expected<AssumeRoleWithWebIdentityOutput, AssumeRoleWithWebIdentityError>
read_assume_role_with_web_identity_output(const forgel::Headers& headers, std::string_view body);
std::expected<GetCallerIdentityOutput, GetCallerIdentityError> read_get_caller_identity_output(
    const forgel::Headers& headers, std::string_view body);

// These are per-operation descriptors; each builder's private constructor passes the matching one
// to its FluentBuilder base, which ties a builder to exactly one operation.
const kit::OperationInfo& assume_role_info();
const kit::OperationInfo& assume_role_with_web_identity_info();
const kit::OperationInfo& get_caller_identity_info();

// Each setter overwrites the whole member of the inherited input and returns *this so calls chain.
// Passing std::nullopt clears a value set earlier.
class AssumeRoleFluentBuilder
    : public kit::FluentBuilder<AssumeRoleInput, AssumeRoleOutput, AssumeRoleError> {
 public:
  AssumeRoleFluentBuilder& set_role_qrn(std::optional<std::string> v) {
    input_.role_qrn = std::move(v);
    return *this;
  }
  AssumeRoleFluentBuilder& set_role_session_name(std::optional<std::string> v) {
    input_.role_session_name = std::move(v);
    return *this;
  }
  AssumeRoleFluentBuilder& set_external_id(std::optional<std::string> v) {
    input_.external_id = std::move(v);
    return *this;
  }
  AssumeRoleFluentBuilder& set_duration_seconds(std::optional<std::int32_t> v) {
    input_.duration_seconds = v;
    return *this;
  }
  // The whole list is replaced, not appended to, so every descriptor must be passed in one call;
  // the same holds for tags, transitive_tag_keys and provided_contexts.
  AssumeRoleFluentBuilder& set_policy_qrns(std::optional<std::vector<PolicyDescriptorType>> v) {
    input_.policy_qrns = std::move(v);
    return *this;
  }
  AssumeRoleFluentBuilder& set_policy(std::optional<std::string> v) {
    input_.policy = std::move(v);
    return *this;
  }
  AssumeRoleFluentBuilder& set_tags(std::optional<std::vector<Tag>> v) {
    input_.tags = std::move(v);
    return *this;
  }
  AssumeRoleFluentBuilder& set_transitive_tag_keys(std::optional<std::vector<std::string>> v) {
    input_.transitive_tag_keys = std::move(v);
    return *this;
  }
  AssumeRoleFluentBuilder& set_serial_number(std::optional<std::string> v) {
    input_.serial_number = std::move(v);
    return *this;
  }
  // The MFA code is taken as a SecretString, so the debug forms in model.cpp write only the
  // sensitive marker for it.
  AssumeRoleFluentBuilder& set_token_code(std::optional<SecretString> v) {
    input_.token_code = std::move(v);
    return *this;
  }
  AssumeRoleFluentBuilder& set_source_identity(std::optional<std::string> v) {
    input_.source_identity = std::move(v);
    return *this;
  }
  AssumeRoleFluentBuilder& set_provided_contexts(std::optional<std::vector<ProvidedContext>> v) {
    input_.provided_contexts = std::move(v);
    return *this;
  }

  // AssumeRoleFluentBuilder { handle, inner: AssumeRoleInputBuilder { … }, config_override }
  friend void debug_fmt(forgel::DebugFormatter& f, const AssumeRoleFluentBuilder& b) {
    struct Inner {
      void operator()(forgel::DebugFormatter& f, const AssumeRoleInput& v) const {
        debug_fmt_input_builder(f, v);
      }
    };
    b.fmt_fluent(f, "AssumeRoleFluentBuilder", Inner{});
  }

 private:
  // Because only Client is a friend, every builder starts from a Client's inner kit::Client and
  // the AssumeRole descriptor.
  friend class Client;
  explicit AssumeRoleFluentBuilder(const kit::Client& c) : FluentBuilder(c, assume_role_info()) {}
};

// This builder follows the same pattern for the web identity operation and has no debug_fmt of its
// own; its token setter takes a SecretString.
class AssumeRoleWithWebIdentityFluentBuilder
    : public kit::FluentBuilder<AssumeRoleWithWebIdentityInput, AssumeRoleWithWebIdentityOutput,
                                AssumeRoleWithWebIdentityError> {
 public:
  AssumeRoleWithWebIdentityFluentBuilder& set_role_qrn(std::optional<std::string> v) {
    input_.role_qrn = std::move(v);
    return *this;
  }
  AssumeRoleWithWebIdentityFluentBuilder& set_role_session_name(std::optional<std::string> v) {
    input_.role_session_name = std::move(v);
    return *this;
  }
  AssumeRoleWithWebIdentityFluentBuilder& set_web_identity_token(std::optional<SecretString> v) {
    input_.web_identity_token = std::move(v);
    return *this;
  }
  AssumeRoleWithWebIdentityFluentBuilder& set_provider_id(std::optional<std::string> v) {
    input_.provider_id = std::move(v);
    return *this;
  }
  AssumeRoleWithWebIdentityFluentBuilder& set_policy_qrns(
      std::optional<std::vector<PolicyDescriptorType>> v) {
    input_.policy_qrns = std::move(v);
    return *this;
  }
  AssumeRoleWithWebIdentityFluentBuilder& set_policy(std::optional<std::string> v) {
    input_.policy = std::move(v);
    return *this;
  }
  AssumeRoleWithWebIdentityFluentBuilder& set_duration_seconds(std::optional<std::int32_t> v) {
    input_.duration_seconds = v;
    return *this;
  }

 private:
  friend class Client;
  explicit AssumeRoleWithWebIdentityFluentBuilder(const kit::Client& c)
      : FluentBuilder(c, assume_role_with_web_identity_info()) {}
};

// It has no setters because GetCallerIdentityInput has no fields; the builder carries only the
// client and the operation descriptor.
class GetCallerIdentityFluentBuilder
    : public kit::FluentBuilder<GetCallerIdentityInput, GetCallerIdentityOutput,
                                GetCallerIdentityError> {
 public:
 private:
  friend class Client;
  explicit GetCallerIdentityFluentBuilder(const kit::Client& c)
      : FluentBuilder(c, get_caller_identity_info()) {}
};

// Each method returns a new builder constructed from inner_, the kit::Client held by the
// ServiceClient base.
class Client : public kit::ServiceClient<Client> {
 public:
  AssumeRoleFluentBuilder assume_role() const { return AssumeRoleFluentBuilder(inner_); }
  AssumeRoleWithWebIdentityFluentBuilder assume_role_with_web_identity() const {
    return AssumeRoleWithWebIdentityFluentBuilder(inner_);
  }
  GetCallerIdentityFluentBuilder get_caller_identity() const {
    return GetCallerIdentityFluentBuilder(inner_);
  }

 private:
  friend class kit::ServiceClient<Client>;
  // The constructor is private, so only the friend ServiceClient<Client> base can wrap a
  // kit::Client into this type.
  explicit Client(kit::Client inner) : ServiceClient(std::move(inner)) {}
};

}  // namespace nimbra::ixu
