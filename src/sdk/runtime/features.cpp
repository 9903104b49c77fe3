/*
 * Maps feature enums to business-metric ids, and metric ids to their names and short codes, all
 * through tables indexed by enum ordinal. Each table's entry order must therefore match its enum's
 * declaration order. metric_values builds the codes once, as a counter over a 64-symbol alphabet.
 * metrics_token joins a list of codes into the "m/..." token that BusinessMetrics::to_string
 * produces.
 */
#include "sdk/runtime/features.h"

#include <array>

namespace nimbra::runtime {

namespace {
// Indexed by BusinessMetricId's ordinal. The array is sized by kBusinessMetricCount, so too many
// names fails to compile, while too few leaves trailing empty views.
constexpr std::string_view kMetricNames[kBusinessMetricCount] = {
    "ResourceModel",
    "Waiter",
    "Paginator",
    "RetryModeLegacy",
    "RetryModeStandard",
    "RetryModeAdaptive",
    "DravoTransfer",
    "DravoCryptoV1n",
    "DravoCryptoV2",
    "DravoExpressBucket",
    "DravoAccessGrants",
    "GzipRequestCompression",
    "ProtocolRpcV2Cbor",
    "EndpointOverride",
    "AccountIdEndpoint",
    "AccountIdModePreferred",
    "AccountIdModeDisabled",
    "AccountIdModeRequired",
    "Nim4aSigning",
    "ResolvedAccountId",
    "FlexibleChecksumsReqCrc32",
    "FlexibleChecksumsReqCrc32c",
    "FlexibleChecksumsReqCrc64",
    "FlexibleChecksumsReqSha1",
    "FlexibleChecksumsReqSha256",
    "FlexibleChecksumsReqWhenSupported",
    "FlexibleChecksumsReqWhenRequired",
    "FlexibleChecksumsResWhenSupported",
    "FlexibleChecksumsResWhenRequired",
    "QuilloMapper",
    "CredentialsCode",
    "CredentialsJvmSystemProperties",
    "CredentialsEnvVars",
    "CredentialsEnvVarsIxuWebIdToken",
    "CredentialsIxuAssumeRole",
    "CredentialsIxuAssumeRoleSaml",
    "CredentialsIxuAssumeRoleWebId",
    "CredentialsIxuFederationToken",
    "CredentialsIxuSessionToken",
    "CredentialsProfile",
    "CredentialsProfileSourceProfile",
    "CredentialsProfileNamedProvider",
    "CredentialsProfileIxuWebIdToken",
    "CredentialsProfileSso",
    "CredentialsSso",
    "CredentialsProfileSsoLegacy",
    "CredentialsSsoLegacy",
    "CredentialsProfileProcess",
    "CredentialsProcess",
    "CredentialsSnekto2ConfigFile",
    "CredentialsNimbraSdkStore",
    "CredentialsHttp",
    "CredentialsLumet",
    "SsoLoginDevice",
    "SsoLoginAuth",
    "BearerServiceEnvVars",
    "ObservabilityTracing",
    "ObservabilityMetrics",
    "ObservabilityOtelTracing",
    "ObservabilityOtelMetrics",
    "CredentialsVeyra",
    "DravoTransferUploadDirectory",
    "DravoTransferDownloadDirectory",
    "CliV1ToV2MigrationDebugMode",
    "LoginSameDevice",
    "LoginCrossDevice",
    "CredentialsProfileLogin",
    "CredentialsLogin",
};
// Parallel to SdkFeature's declaration order. to_string indexes this array directly.
constexpr std::string_view kSdkFeatureNames[] = {
    "AccountIdModePreferred", "AccountIdModeDisabled", "AccountIdModeRequired", "DravoTransfer",
    "SsoLoginDevice",         "SsoLoginAuth",          "EndpointOverride"};
// Indexed by RuntimeFeature's ordinal, so entry n is the metric for that enum's nth member.
// Reordering either side mismatches every later feature.
constexpr BusinessMetricId kRuntimeToMetric[] = {
    BusinessMetricId::Waiter,
    BusinessMetricId::Paginator,
    BusinessMetricId::GzipRequestCompression,
    BusinessMetricId::ProtocolRpcV2Cbor,
    BusinessMetricId::RetryModeStandard,
    BusinessMetricId::RetryModeAdaptive,
    BusinessMetricId::FlexibleChecksumsReqCrc32,
    BusinessMetricId::FlexibleChecksumsReqCrc32c,
    BusinessMetricId::FlexibleChecksumsReqCrc64,
    BusinessMetricId::FlexibleChecksumsReqSha1,
    BusinessMetricId::FlexibleChecksumsReqSha256,
    BusinessMetricId::FlexibleChecksumsReqWhenSupported,
    BusinessMetricId::FlexibleChecksumsReqWhenRequired,
    BusinessMetricId::FlexibleChecksumsResWhenSupported,
    BusinessMetricId::FlexibleChecksumsResWhenRequired,
    BusinessMetricId::ObservabilityOtelMetrics,
};
// Same order as kSdkFeatureNames and the SdkFeature enum.
constexpr BusinessMetricId kSdkToMetric[] = {
    BusinessMetricId::AccountIdModePreferred, BusinessMetricId::AccountIdModeDisabled,
    BusinessMetricId::AccountIdModeRequired,  BusinessMetricId::DravoTransfer,
    BusinessMetricId::SsoLoginDevice,         BusinessMetricId::SsoLoginAuth,
    BusinessMetricId::EndpointOverride,
};
// Indexed by CredentialFeature's ordinal. The first entry maps its first member, and so on in
// order.
constexpr BusinessMetricId kCredentialToMetric[] = {
    BusinessMetricId::ResolvedAccountId,
    BusinessMetricId::CredentialsCode,
    BusinessMetricId::CredentialsEnvVars,
    BusinessMetricId::CredentialsEnvVarsIxuWebIdToken,
    BusinessMetricId::CredentialsIxuAssumeRole,
    BusinessMetricId::CredentialsIxuAssumeRoleSaml,
    BusinessMetricId::CredentialsIxuAssumeRoleWebId,
    BusinessMetricId::CredentialsIxuFederationToken,
    BusinessMetricId::CredentialsIxuSessionToken,
    BusinessMetricId::CredentialsProfile,
    BusinessMetricId::CredentialsProfileSourceProfile,
    BusinessMetricId::CredentialsProfileNamedProvider,
    BusinessMetricId::CredentialsProfileIxuWebIdToken,
    BusinessMetricId::CredentialsProfileSso,
    BusinessMetricId::CredentialsSso,
    BusinessMetricId::CredentialsProfileProcess,
    BusinessMetricId::CredentialsProcess,
    BusinessMetricId::CredentialsHttp,
    BusinessMetricId::CredentialsLumet,
    BusinessMetricId::BearerServiceEnvVars,
    BusinessMetricId::DravoExpressBucket,
    BusinessMetricId::CredentialsProfileLogin,
    BusinessMetricId::CredentialsLogin,
};

// Counter strings over A-Z a-z 0-9 + -: digits least significant first, written most
// significant first; a carry out of every digit adds a new digit 0 at the front.
const std::array<std::string, kBusinessMetricCount>& metric_values() {
  // Built on the first call as a function-local static, so the table is computed once and
  // initialized thread-safely.
  static const std::array<std::string, kBusinessMetricCount> table = [] {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
    std::array<std::string, kBusinessMetricCount> out;
    // digits[0] is the least significant digit, and each digit ranges from 0 to 63.
    std::vector<int> digits{0};
    for (int n = 0; n < kBusinessMetricCount && n < 350; ++n) {
      std::string s;
      // Reads the digits from the most significant end. {1,0}, for example, gives "AB".
      for (auto it = digits.rbegin(); it != digits.rend(); ++it) s += kAlphabet[*it];
      out[n] = std::move(s);
      std::size_t i = 0;
      // Increments with carry. After n=63 ("-"), digits[0] wraps to 0 and a new 0 is appended, so
      // n=64 is "AA", n=65 "AB" and n=67 "AD". A carry adds a 0 digit rather than a 1, so "A" is
      // followed by "AA" rather than "BA".
      while (true) {
        if (i == digits.size()) {
          digits.push_back(0);
          break;
        }
        if (++digits[i] < 64) break;
        digits[i] = 0;
        ++i;
      }
    }
    return out;
  }();
  return table;
}

}  // namespace

// No bounds check. id must be a declared enumerator.
std::string_view to_string(BusinessMetricId id) { return kMetricNames[static_cast<int>(id)]; }
void debug_fmt(forgel::DebugFormatter& f, BusinessMetricId id) { f.write(to_string(id)); }
std::string_view to_string(SdkFeature v) { return kSdkFeatureNames[static_cast<int>(v)]; }
void debug_fmt(forgel::DebugFormatter& f, SdkFeature v) { f.write(to_string(v)); }

BusinessMetricId metric_id(RuntimeFeature f) { return kRuntimeToMetric[static_cast<int>(f)]; }
BusinessMetricId metric_id(SdkFeature f) { return kSdkToMetric[static_cast<int>(f)]; }
BusinessMetricId metric_id(CredentialFeature f) { return kCredentialToMetric[static_cast<int>(f)]; }

// The reference points into the static table, so it stays valid for the whole program.
const std::string& metric_value(BusinessMetricId id) {
  return metric_values()[static_cast<int>(id)];
}

// For example, {"A","B","AD"} gives "m/A,B,AD", and an empty list gives "m/".
std::string metrics_token(const std::vector<std::string_view>& values) {
  std::string joined;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) joined += ',';
    joined += values[i];
  }
  // Cuts to 1024 bytes, then drops back to the last comma, so no partial code is left at the end.
  // If there is no comma in the first 1024 bytes, the cut stays at 1024. The "m/" prefix is added
  // afterwards, so the result can reach 1026 bytes.
  if (joined.size() > 1024) {
    joined.resize(1024);
    if (auto comma = joined.rfind(','); comma != std::string::npos) joined.resize(comma);
  }
  return "m/" + joined;
}

// Keeps the order and any duplicates of ids_.
std::string BusinessMetrics::to_string() const {
  std::vector<std::string_view> values;
  values.reserve(ids_.size());
  for (BusinessMetricId id : ids_) values.push_back(metric_value(id));
  return metrics_token(values);
}

void debug_fmt(forgel::DebugFormatter& f, const BusinessMetrics& m) {
  forgel::DebugTuple(f, "BusinessMetrics").field(m.ids()).finish();
}

}  // namespace nimbra::runtime
