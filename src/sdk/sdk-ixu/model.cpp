/*
 * Implements the debug formatters for the Issuary records, each writing a labelled struct of
 * fields through DebugStruct. Secret-bearing members are written as the kSensitiveField marker
 * instead of their value, so secret keys, session tokens, MFA codes and web identity tokens never
 * reach debug output. AssumeRoleInput's field list lives in one helper, so the record and the
 * fluent builder's inner input print identical fields under different labels.
 */
#include "sdk/sdk-ixu/model.h"

namespace nimbra::ixu {

using forgel::DebugStruct;
using forgel::kSensitiveField;

// access_key_id and expiration print in the clear; only the two SecretString members are replaced
// by the marker.
void debug_fmt(DebugFormatter& f, const Credentials& v) {
  DebugStruct(f, "Credentials")
      .field("access_key_id", v.access_key_id)
      .field("secret_access_key", kSensitiveField)
      .field("session_token", kSensitiveField)
      .field("expiration", v.expiration)
      .finish();
}

void debug_fmt(DebugFormatter& f, const AssumedRoleUser& v) {
  DebugStruct(f, "AssumedRoleUser")
      .field("assumed_role_id", v.assumed_role_id)
      .field("qrn", v.qrn)
      .finish();
}

void debug_fmt(DebugFormatter& f, const PolicyDescriptorType& v) {
  DebugStruct(f, "PolicyDescriptorType").field("qrn", v.qrn).finish();
}

void debug_fmt(DebugFormatter& f, const Tag& v) {
  DebugStruct(f, "Tag").field("key", v.key).field("value", v.value).finish();
}

void debug_fmt(DebugFormatter& f, const ProvidedContext& v) {
  DebugStruct(f, "ProvidedContext")
      .field("provider_qrn", v.provider_qrn)
      .field("context_assertion", v.context_assertion)
      .finish();
}

namespace {
// The name parameter is the struct label written first: "AssumeRoleInput" from debug_fmt,
// "AssumeRoleInputBuilder" from debug_fmt_input_builder. A field added here appears in both forms
// at once.
void assume_role_input_fields(DebugFormatter& f, std::string_view name, const AssumeRoleInput& v) {
  DebugStruct(f, name)
      .field("role_qrn", v.role_qrn)
      .field("role_session_name", v.role_session_name)
      .field("policy_qrns", v.policy_qrns)
      .field("policy", v.policy)
      .field("duration_seconds", v.duration_seconds)
      .field("tags", v.tags)
      .field("transitive_tag_keys", v.transitive_tag_keys)
      .field("external_id", v.external_id)
      .field("serial_number", v.serial_number)
      // A sensitive member: its text never prints, nor whether one was given.
      .field("token_code", kSensitiveField)
      .field("source_identity", v.source_identity)
      .field("provided_contexts", v.provided_contexts)
      .finish();
}
}  // namespace

void debug_fmt(DebugFormatter& f, const AssumeRoleInput& v) {
  assume_role_input_fields(f, "AssumeRoleInput", v);
}

void debug_fmt_input_builder(DebugFormatter& f, const AssumeRoleInput& v) {
  assume_role_input_fields(f, "AssumeRoleInputBuilder", v);
}

// The whole credentials member is masked, including its access_key_id, which
// debug_fmt(Credentials) on its own would print. The request_id member appears under the
// "_request_id" label.
void debug_fmt(DebugFormatter& f, const AssumeRoleOutput& v) {
  DebugStruct(f, "AssumeRoleOutput")
      .field("credentials", kSensitiveField)
      .field("assumed_role_user", v.assumed_role_user)
      .field("packed_policy_size", v.packed_policy_size)
      .field("source_identity", v.source_identity)
      .field("_request_id", v.request_id)
      .finish();
}

// Only the web identity token is masked; provider_id, the policy fields and duration_seconds print
// as given.
void debug_fmt(DebugFormatter& f, const AssumeRoleWithWebIdentityInput& v) {
  DebugStruct(f, "AssumeRoleWithWebIdentityInput")
      .field("role_qrn", v.role_qrn)
      .field("role_session_name", v.role_session_name)
      .field("web_identity_token", kSensitiveField)
      .field("provider_id", v.provider_id)
      .field("policy_qrns", v.policy_qrns)
      .field("policy", v.policy)
      .field("duration_seconds", v.duration_seconds)
      .finish();
}

// As with AssumeRoleOutput, credentials are masked whole while subject, provider and audience
// print.
void debug_fmt(DebugFormatter& f, const AssumeRoleWithWebIdentityOutput& v) {
  DebugStruct(f, "AssumeRoleWithWebIdentityOutput")
      .field("credentials", kSensitiveField)
      .field("subject_from_web_identity_token", v.subject_from_web_identity_token)
      .field("assumed_role_user", v.assumed_role_user)
      .field("packed_policy_size", v.packed_policy_size)
      .field("provider", v.provider)
      .field("audience", v.audience)
      .field("source_identity", v.source_identity)
      .field("_request_id", v.request_id)
      .finish();
}

// With no fields to show, only the type name is written, without a DebugStruct.
void debug_fmt(DebugFormatter& f, const GetCallerIdentityInput&) {
  f.write("GetCallerIdentityInput");
}

void debug_fmt(DebugFormatter& f, const GetCallerIdentityOutput& v) {
  DebugStruct(f, "GetCallerIdentityOutput")
      .field("user_id", v.user_id)
      .field("account", v.account)
      .field("qrn", v.qrn)
      .field("_request_id", v.request_id)
      .finish();
}

}  // namespace nimbra::ixu
