// The features an operation used, recorded in its configuration bag by the components that used
// them, and the business-metric ids and short codes that the user agent reports for them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/credential-types/credentials.h"
#include "sdk/forgel-runtime/instances/classifiers.h"
#include "sdk/forgel-types/config_bag.h"
#include "sdk/forgel-types/debug.h"

namespace nimbra::runtime {

enum class BusinessMetricId : std::uint8_t {
  ResourceModel,
  Waiter,
  Paginator,
  RetryModeLegacy,
  RetryModeStandard,
  RetryModeAdaptive,
  DravoTransfer,
  DravoCryptoV1n,
  DravoCryptoV2,
  DravoExpressBucket,
  DravoAccessGrants,
  GzipRequestCompression,
  ProtocolRpcV2Cbor,
  EndpointOverride,
  AccountIdEndpoint,
  AccountIdModePreferred,
  AccountIdModeDisabled,
  AccountIdModeRequired,
  Nim4aSigning,
  ResolvedAccountId,
  FlexibleChecksumsReqCrc32,
  FlexibleChecksumsReqCrc32c,
  FlexibleChecksumsReqCrc64,
  FlexibleChecksumsReqSha1,
  FlexibleChecksumsReqSha256,
  FlexibleChecksumsReqWhenSupported,
  FlexibleChecksumsReqWhenRequired,
  FlexibleChecksumsResWhenSupported,
  FlexibleChecksumsResWhenRequired,
  QuilloMapper,
  CredentialsCode,
  CredentialsJvmSystemProperties,
  CredentialsEnvVars,
  CredentialsEnvVarsIxuWebIdToken,
  CredentialsIxuAssumeRole,
  CredentialsIxuAssumeRoleSaml,
  CredentialsIxuAssumeRoleWebId,
  CredentialsIxuFederationToken,
  CredentialsIxuSessionToken,
  CredentialsProfile,
  CredentialsProfileSourceProfile,
  CredentialsProfileNamedProvider,
  CredentialsProfileIxuWebIdToken,
  CredentialsProfileSso,
  CredentialsSso,
  CredentialsProfileSsoLegacy,
  CredentialsSsoLegacy,
  CredentialsProfileProcess,
  CredentialsProcess,
  CredentialsSnekto2ConfigFile,
  CredentialsNimbraSdkStore,
  CredentialsHttp,
  CredentialsLumet,
  SsoLoginDevice,
  SsoLoginAuth,
  BearerServiceEnvVars,
  ObservabilityTracing,
  ObservabilityMetrics,
  ObservabilityOtelTracing,
  ObservabilityOtelMetrics,
  CredentialsVeyra,
  DravoTransferUploadDirectory,
  DravoTransferDownloadDirectory,
  CliV1ToV2MigrationDebugMode,
  LoginSameDevice,
  LoginCrossDevice,
  CredentialsProfileLogin,
  CredentialsLogin,
};
inline constexpr int kBusinessMetricCount = 68;
std::string_view to_string(BusinessMetricId id);
void debug_fmt(forgel::DebugFormatter& f, BusinessMetricId id);

// The runtime's features (retry mode, compression, checksums, ...), recorded by the generic
// runtime.
using RuntimeFeature = forgel::instances::SdkFeature;

// The cloud SDK's own features.
enum class SdkFeature : std::uint8_t {
  AccountIdModePreferred,
  AccountIdModeDisabled,
  AccountIdModeRequired,
  DravoTransfer,
  SsoLoginDevice,
  SsoLoginAuth,
  EndpointOverride,
};
std::string_view to_string(SdkFeature f);
void debug_fmt(forgel::DebugFormatter& f, SdkFeature v);

// Each feature stands for the metric id of the same name.
BusinessMetricId metric_id(RuntimeFeature f);
BusinessMetricId metric_id(SdkFeature f);
BusinessMetricId metric_id(CredentialFeature f);

// The short code of a metric id ("A" for the first, ..., "AD" for the 68th).
const std::string& metric_value(BusinessMetricId id);

// An ordered list of metric ids; its display is the "m/..." token.
class BusinessMetrics {
 public:
  void push(BusinessMetricId id) { ids_.push_back(id); }
  bool empty() const { return ids_.empty(); }
  const std::vector<BusinessMetricId>& ids() const { return ids_; }
  std::string to_string() const;

 private:
  std::vector<BusinessMetricId> ids_;
};
void debug_fmt(forgel::DebugFormatter& f, const BusinessMetrics& m);

// The joined codes cut to at most 1024 bytes at a comma boundary, with "m/" in front.
std::string metrics_token(const std::vector<std::string_view>& values);

}  // namespace nimbra::runtime

template <>
struct forgel::StoreTraits<nimbra::runtime::SdkFeature> {
  static constexpr StoreKind kind = StoreKind::Append;
  static constexpr std::string_view type_name = "nimbra_runtime::sdk_feature::NimbraSdkFeature";
};
