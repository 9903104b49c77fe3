/*
 * Defines the plain records the Issuary client sends and receives, each paired with a debug_fmt
 * declaration that model.cpp implements. Most members are std::optional, so an absent value is
 * distinct from an empty one; Credentials, AssumedRoleUser and Tag hold required members instead.
 * The error tag structs list each operation's modelled error variants beside their wire codes. The
 * OperationError aliases at the end bind those tags to the shared error template.
 */
#pragma once

// The security-token (Issuary) client's records: AssumeRole, AssumeRoleWithWebIdentity and
// GetCallerIdentity inputs, outputs and errors. Credentials, web identity tokens and MFA token
// codes never print.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/credential-types/secret_string.h"
#include "sdk/forgel-runtime/instances/service_errors.h"
#include "sdk/forgel-types/date_time.h"
#include "sdk/forgel-types/debug.h"

namespace nimbra::ixu {

using forgel::DateTime;
using forgel::DebugFormatter;

// Temporary credentials as the service returns them.
struct Credentials {
  // All four members are required; where a response may lack credentials, the output wraps the
  // whole record in std::optional.
  std::string access_key_id;
  SecretString secret_access_key;
  SecretString session_token;
  DateTime expiration;
};
void debug_fmt(DebugFormatter& f, const Credentials& v);

struct AssumedRoleUser {
  std::string assumed_role_id;
  std::string qrn;
  // Equality compares assumed_role_id and then qrn, member by member.
  friend bool operator==(const AssumedRoleUser&, const AssumedRoleUser&) = default;
};
void debug_fmt(DebugFormatter& f, const AssumedRoleUser& v);

struct PolicyDescriptorType {
  std::optional<std::string> qrn;
};
void debug_fmt(DebugFormatter& f, const PolicyDescriptorType& v);

// Both key and value are required strings, unlike most members in this file.
struct Tag {
  std::string key;
  std::string value;
};
void debug_fmt(DebugFormatter& f, const Tag& v);

struct ProvidedContext {
  std::optional<std::string> provider_qrn;
  std::optional<std::string> context_assertion;
};
void debug_fmt(DebugFormatter& f, const ProvidedContext& v);

// Every member is optional; this type itself enforces none of them being present.
struct AssumeRoleInput {
  std::optional<std::string> role_qrn;
  std::optional<std::string> role_session_name;
  std::optional<std::vector<PolicyDescriptorType>> policy_qrns;
  std::optional<std::string> policy;
  // This is a signed 32-bit count of seconds, and no range is checked in this type.
  std::optional<std::int32_t> duration_seconds;
  std::optional<std::vector<Tag>> tags;
  std::optional<std::vector<std::string>> transitive_tag_keys;
  std::optional<std::string> external_id;
  std::optional<std::string> serial_number;
  std::optional<SecretString> token_code;  // the MFA code: redacted in every debug form
  std::optional<std::string> source_identity;
  std::optional<std::vector<ProvidedContext>> provided_contexts;
};
void debug_fmt(DebugFormatter& f, const AssumeRoleInput& v);
// The same fields under the name of the fluent builder's input builder.
void debug_fmt_input_builder(DebugFormatter& f, const AssumeRoleInput& v);

// Every member may be absent, so callers must test each one, credentials included, before use.
struct AssumeRoleOutput {
  std::optional<Credentials> credentials;
  std::optional<AssumedRoleUser> assumed_role_user;
  std::optional<std::int32_t> packed_policy_size;
  std::optional<std::string> source_identity;
  std::optional<std::string> request_id;
};
void debug_fmt(DebugFormatter& f, const AssumeRoleOutput& v);

struct AssumeRoleWithWebIdentityInput {
  std::optional<std::string> role_qrn;
  std::optional<std::string> role_session_name;
  std::optional<SecretString> web_identity_token;  // sensitive
  std::optional<std::string> provider_id;
  std::optional<std::vector<PolicyDescriptorType>> policy_qrns;
  std::optional<std::string> policy;
  std::optional<std::int32_t> duration_seconds;
};
void debug_fmt(DebugFormatter& f, const AssumeRoleWithWebIdentityInput& v);

struct AssumeRoleWithWebIdentityOutput {
  std::optional<Credentials> credentials;
  std::optional<std::string> subject_from_web_identity_token;
  std::optional<AssumedRoleUser> assumed_role_user;
  std::optional<std::int32_t> packed_policy_size;
  std::optional<std::string> provider;
  std::optional<std::string> audience;
  std::optional<std::string> source_identity;
  std::optional<std::string> request_id;
};
void debug_fmt(DebugFormatter& f, const AssumeRoleWithWebIdentityOutput& v);

// The struct is empty because the operation takes no parameters.
struct GetCallerIdentityInput {};
void debug_fmt(DebugFormatter& f, const GetCallerIdentityInput& v);

struct GetCallerIdentityOutput {
  std::optional<std::string> user_id;
  std::optional<std::string> account;
  std::optional<std::string> qrn;
  std::optional<std::string> request_id;
};
void debug_fmt(DebugFormatter& f, const GetCallerIdentityOutput& v);

// kVariants and kCodes line up by index: the variant at position i is the error whose wire code is
// kCodes[i]. For example, index 1 pairs MalformedPolicyDocumentException with
// "MalformedPolicyDocument", while indices 0 and 3 use the same text for both.
struct AssumeRoleErrorTag {
  static constexpr std::string_view kOperation = "AssumeRole";
  static constexpr std::array<std::string_view, 4> kVariants = {
      "ExpiredTokenException", "MalformedPolicyDocumentException", "PackedPolicyTooLargeException",
      "RegionDisabledException"};
  static constexpr std::array<std::string_view, 4> kCodes = {
      "ExpiredTokenException", "MalformedPolicyDocument", "PackedPolicyTooLarge",
      "RegionDisabledException"};
};
// It has seven variants, and kCodes, kDisplay and kRetryable are each parallel to kVariants by
// index.
struct AssumeRoleWithWebIdentityErrorTag {
  static constexpr std::string_view kOperation = "AssumeRoleWithWebIdentity";
  static constexpr std::array<std::string_view, 7> kVariants = {"ExpiredTokenException",
                                                                "IdpCommunicationErrorException",
                                                                "IdpRejectedClaimException",
                                                                "InvalidIdentityTokenException",
                                                                "MalformedPolicyDocumentException",
                                                                "PackedPolicyTooLargeException",
                                                                "RegionDisabledException"};
  // Codes can differ in case from their variants: index 1 maps IdpCommunicationErrorException to
  // "IDPCommunicationError", and index 2 maps IdpRejectedClaimException to "IDPRejectedClaim".
  static constexpr std::array<std::string_view, 7> kCodes = {
      "ExpiredTokenException",  "IDPCommunicationError",   "IDPRejectedClaim",
      "InvalidIdentityToken",   "MalformedPolicyDocument", "PackedPolicyTooLarge",
      "RegionDisabledException"};
  // The two IDP entries append their all-capitals spelling in brackets, while the other five
  // repeat the variant name unchanged.
  static constexpr std::array<std::string_view, 7> kDisplay = {
      "ExpiredTokenException",
      "IdpCommunicationErrorException [IDPCommunicationErrorException]",
      "IdpRejectedClaimException [IDPRejectedClaimException]",
      "InvalidIdentityTokenException",
      "MalformedPolicyDocumentException",
      "PackedPolicyTooLargeException",
      "RegionDisabledException"};
  // Only index 1, IdpCommunicationErrorException, carries an error kind (ServerError); the other
  // six entries are std::nullopt.
  static constexpr std::array<std::optional<forgel::ErrorKind>, 7> kRetryable = {
      std::nullopt, forgel::ErrorKind::ServerError,
      std::nullopt, std::nullopt,
      std::nullopt, std::nullopt,
      std::nullopt};
};
// There are no modelled variants, so the array has length zero and the struct has no code table.
struct GetCallerIdentityErrorTag {
  static constexpr std::string_view kOperation = "GetCallerIdentity";
  static constexpr std::array<std::string_view, 0> kVariants = {};
};
using AssumeRoleError = forgel::instances::OperationError<AssumeRoleErrorTag>;
using AssumeRoleWithWebIdentityError =
    forgel::instances::OperationError<AssumeRoleWithWebIdentityErrorTag>;
using GetCallerIdentityError = forgel::instances::OperationError<GetCallerIdentityErrorTag>;

}  // namespace nimbra::ixu
