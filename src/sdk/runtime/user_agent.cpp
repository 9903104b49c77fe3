/*
 * Builds the user agent in two steps and adds the recursion-detection trace header. After
 * serialization, UserAgentInterceptor assembles a NimbraUserAgent from the environment and the
 * bag's ApiMetadata, app name and framework entries, and stores it in interceptor state unless one
 * is already there. Before signing, it copies the stored value and adds business metrics from the
 * recorded runtime, SDK and credential features, plus the HTTP connector's metadata. It then
 * renders the text, rejects control characters, and appends it to both user-agent headers.
 * RecursionDetectionInterceptor separately percent-encodes a trace id read from the process
 * environment.
 */
#include "sdk/runtime/user_agent.h"

#include <unordered_set>

#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-types/type_erased.h"

namespace nimbra::runtime {

namespace {

#define NIMBRA_STR2(x) #x
#define NIMBRA_STR(x) NIMBRA_STR2(x)
// The compiler version in major.minor.patch form, built from GCC's predefined macros; it becomes
// the lang/ version.
constexpr std::string_view kCompilerVersion =
    NIMBRA_STR(__GNUC__) "." NIMBRA_STR(__GNUC_MINOR__) "." NIMBRA_STR(__GNUC_PATCHLEVEL__);

// Accepts only HTTP token characters, so space, '/' and '=' are rejected.
bool metadata_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

forgel::Request& request_of(forgel::InterceptorContext& ctx) {
  forgel::Request* r = ctx.request_mut();
  if (r == nullptr) {
    forgel::invariant_failed(
        "`request_mut` wasn't set in the underlying interceptor context. This is a bug.");
  }
  return *r;
}

}  // namespace

void InvalidMetadataValue::fmt_display(std::string& out) const {
  out +=
      "User agent metadata can only have alphanumeric characters, or any of '!' |  '#' |  '$' |  "
      "'%' |  '&' |  '\\'' |  '*' |  '+' |  '-' | '.' |  '^' |  '_' |  '`' |  '|' |  '~'";
}

// Each character is checked in turn; an empty value passes because no character fails.
std::expected<AdditionalMetadata, InvalidMetadataValue> AdditionalMetadata::create(
    std::string value) {
  for (char c : value)
    if (!metadata_char(c)) return std::unexpected(InvalidMetadataValue());
  return AdditionalMetadata(std::move(value));
}

void debug_fmt(forgel::DebugFormatter& f, const AdditionalMetadata& m) {
  forgel::DebugStruct(f, "AdditionalMetadata").field("value", m.value()).finish();
}

void UserAgentHeaderError::fmt_display(std::string& out) const {
  switch (kind_) {
    case Kind::MissingApiMetadata:
      out +=
          "The UserAgentInterceptor requires ApiMetadata to be set before the request is made. "
          "This is a bug. Please file an issue.";
      return;
    case Kind::InvalidHeaderValue:
      out +=
          "NimbraUserAgent generated an invalid HTTP header value. This is a bug. Please file "
          "an issue.";
      return;
    case Kind::InvalidMetadataValue:
      out +=
          "NimbraUserAgent generated an invalid metadata value. This is a bug. Please file an "
          "issue.";
      return;
  }
}

void UserAgentHeaderError::fmt_debug(forgel::DebugFormatter& f) const {
  static constexpr std::string_view kNames[] = {"MissingApiMetadata", "InvalidHeaderValue",
                                                "InvalidMetadataValue"};
  // The array is indexed by the enum's underlying value, so it must follow the order of the Kind
  // declaration.
  f.write(kNames[static_cast<int>(kind_)]);
}

// The SDK, ua, OS family and language fields are fixed, and only exec-env comes from the
// environment. The remaining optional and list fields start empty for the interceptor to fill.
NimbraUserAgent NimbraUserAgent::build_from_environment(const types::Env& env,
                                                        types::ApiMetadata api_metadata) {
  NimbraUserAgent ua;
  ua.sdk_name = "cpp";
  ua.sdk_version = "1.5.0";
  ua.ua_version = "2.1";
  ua.api_metadata = std::move(api_metadata);
  ua.os_family = "linux";
  ua.lang = "cpp";
  ua.lang_version = std::string(kCompilerVersion);
  if (auto v = env.get("NIMBRA_EXECUTION_ENV")) ua.exec_env = std::move(*v);
  return ua;
}

// Sections are separated by single spaces and empty optional sections are skipped. With service id
// s and version v and nothing optional set, the result is "nimbra-sdk-cpp/1.5.0 ua/2.1 api/s/v
// os/linux lang/cpp/<compiler version>".
std::string NimbraUserAgent::header_value() const {
  std::string out;
  out.reserve(160);
  out += "nimbra-sdk-" + sdk_name + "/" + sdk_version + " ";
  out += "ua/" + ua_version + " ";
  out += "api/" + api_metadata.service_id + "/" + api_metadata.version + " ";
  out += "os/" + os_family;
  if (os_version) out += "/" + *os_version;
  out += " ";
  out += "lang/" + lang + "/" + lang_version;
  // Each language extra is preceded by a space and stays inside the language section, before the
  // separator added next.
  for (const auto& e : lang_extras) out += " md/" + e.value();
  out += " ";
  if (exec_env) out += "exec-env/" + *exec_env + " ";
  if (!business_metrics.empty()) out += business_metrics.to_string() + " ";
  for (const auto& fw : framework_metadata) out += fw.to_string() + " ";
  for (const auto& md : additional_metadata) out += "md/" + md.value() + " ";
  if (app_name) out += "app/" + app_name->as_str();
  // Every optional section ends with a space and app/ does not, so at most one trailing space
  // needs removing.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

namespace {

// The parts of the user agent print as records of their own, as the header builds them.
struct SdkMetadataDebug {
  const NimbraUserAgent& ua;
};
void debug_fmt(forgel::DebugFormatter& f, const SdkMetadataDebug& d) {
  forgel::DebugStruct(f, "SdkMetadata")
      .field("name", d.ua.sdk_name)
      .field("version", d.ua.sdk_version)
      .finish();
}
struct UaMetadataDebug {
  const NimbraUserAgent& ua;
};
void debug_fmt(forgel::DebugFormatter& f, const UaMetadataDebug& d) {
  forgel::DebugStruct(f, "UaMetadata").field("version", d.ua.ua_version).finish();
}
struct OsMetadataDebug {
  const NimbraUserAgent& ua;
};
void debug_fmt(forgel::DebugFormatter& f, const OsMetadataDebug& d) {
  forgel::DebugStruct(f, "OsMetadata")
      .field("os_family", d.ua.os_family)
      .field("version", d.ua.os_version)
      .finish();
}
struct MetadataListDebug {
  const std::vector<AdditionalMetadata>& list;
};
void debug_fmt(forgel::DebugFormatter& f, const MetadataListDebug& d) {
  forgel::DebugTuple(f, "AdditionalMetadataList").field(d.list).finish();
}
struct LanguageMetadataDebug {
  const NimbraUserAgent& ua;
};
void debug_fmt(forgel::DebugFormatter& f, const LanguageMetadataDebug& d) {
  forgel::DebugStruct(f, "LanguageMetadata")
      .field("lang", d.ua.lang)
      .field("version", d.ua.lang_version)
      .field("extras", MetadataListDebug{d.ua.lang_extras})
      .finish();
}
struct ExecEnvDebug {
  const std::optional<std::string>& name;
};
void debug_fmt(forgel::DebugFormatter& f, const ExecEnvDebug& d) {
  if (!d.name) {
    f.write("None");
    return;
  }
  f.write("Some(");
  forgel::DebugStruct(f, "ExecEnvMetadata").field("name", *d.name).finish();
  f.write(")");
}

}  // namespace

void debug_fmt(forgel::DebugFormatter& f, const NimbraUserAgent& ua) {
  // Nothing in the program sets build-environment metadata; it is always absent.
  const std::optional<AdditionalMetadata> build_env_additional_metadata;
  forgel::DebugStruct(f, "NimbraUserAgent")
      .field("sdk_metadata", SdkMetadataDebug{ua})
      .field("ua_metadata", UaMetadataDebug{ua})
      .field("api_metadata", ua.api_metadata)
      .field("os_metadata", OsMetadataDebug{ua})
      .field("language_metadata", LanguageMetadataDebug{ua})
      .field("exec_env_metadata", ExecEnvDebug{ua.exec_env})
      .field("business_metrics", ua.business_metrics)
      .field("framework_metadata", ua.framework_metadata)
      .field("app_name", ua.app_name)
      .field("build_env_additional_metadata", build_env_additional_metadata)
      .field("additional_metadata", MetadataListDebug{ua.additional_metadata})
      .finish();
}

forgel::HookResult UserAgentInterceptor::read_after_serialization(const forgel::InterceptorContext&,
                                                                  const forgel::RuntimeComponents&,
                                                                  forgel::ConfigBag& config) {
  // Any NimbraUserAgent already in the bag, including one a caller stored there, is used as it
  // stands and nothing is rebuilt.
  if (config.load<NimbraUserAgent>() != nullptr) return {};
  const auto* api = config.load<types::ApiMetadata>();
  // ApiMetadata is required; without it the operation fails with MissingApiMetadata.
  if (api == nullptr) {
    return std::unexpected(
        std::make_unique<UserAgentHeaderError>(UserAgentHeaderError::Kind::MissingApiMetadata));
  }
  NimbraUserAgent ua = NimbraUserAgent::build_from_environment(types::Env::real(), *api);
  if (const auto* app = config.load<types::AppName>()) ua.app_name = *app;
  // The bag yields the newest entry first; the user agent lists them oldest first.
  auto entries = config.load<types::FrameworkMetadata>();
  constexpr std::size_t kLimit = 10;
  // Entries are walked oldest first and a duplicate keeps its earliest place. For example, if A, B
  // and then A are configured, the result is A, B.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const types::FrameworkMetadata& fw = **it;
    bool seen = false;
    for (const auto& taken : ua.framework_metadata)
      if (taken == fw) seen = true;
    if (seen) continue;
    // The limit is checked after the duplicate check, so repeats of entries already taken never
    // trigger the warning. The first distinct entry past ten stops the loop with one warning.
    if (ua.framework_metadata.size() == kLimit) {
      forgel::log::emit(forgel::log::Level::Warn, "nimbra_runtime::user_agent::interceptor",
                        "More than 10 unique framework metadata entries were configured; only the "
                        "first 10 will be included in the user agent.");
      break;
    }
    ua.framework_metadata.push_back(fw);
  }
  config.interceptor_state().store_put(std::move(ua));
  return {};
}

forgel::HookResult UserAgentInterceptor::modify_before_signing(
    forgel::InterceptorContext& ctx, const forgel::RuntimeComponents& components,
    forgel::ConfigBag& config) {
  const auto* stored = config.load<NimbraUserAgent>();
  if (stored == nullptr) forgel::invariant_failed("the user agent is stored before signing");
  // The hook works on a copy, so metrics and connector metadata added here never accumulate in the
  // stored value across attempts.
  NimbraUserAgent ua = *stored;

  // Ids already in the stored metrics seed the set, so no metric id is pushed twice.
  std::unordered_set<int> seen;
  for (BusinessMetricId id : ua.business_metrics.ids()) seen.insert(static_cast<int>(id));
  auto add = [&](BusinessMetricId id, std::vector<BusinessMetricId>& to) {
    if (seen.insert(static_cast<int>(id)).second) to.push_back(id);
  };
  std::vector<BusinessMetricId> ordered;
  // Runtime and SDK features keep the order the bag yields them in. Credential features are
  // gathered separately and pushed after them in reverse.
  for (const RuntimeFeature* f : config.load<RuntimeFeature>()) add(metric_id(*f), ordered);
  for (const SdkFeature* f : config.load<SdkFeature>()) add(metric_id(*f), ordered);
  std::vector<BusinessMetricId> credential;
  for (const CredentialFeature* f : config.load<CredentialFeature>()) {
    add(metric_id(*f), credential);
  }
  for (BusinessMetricId id : ordered) ua.business_metrics.push(id);
  for (auto it = credential.rbegin(); it != credential.rend(); ++it) ua.business_metrics.push(*it);

  // Connector metadata, when the HTTP client reports any, must pass the metadata character check;
  // a failing value fails the hook with InvalidMetadataValue.
  if (auto client = components.http_client()) {
    if (auto meta = (*client)->connector_metadata()) {
      auto md = AdditionalMetadata::create(forgel::to_string(*meta));
      if (!md) return std::unexpected(std::make_unique<InvalidMetadataValue>());
      ua.additional_metadata.push_back(std::move(*md));
    }
  }

  const std::string value = ua.header_value();
  // Control bytes other than tab, and DEL, are refused before any header is touched. Bytes 0x80
  // and above pass this check.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return std::unexpected(std::make_unique<UserAgentHeaderError>(
          UserAgentHeaderError::Kind::InvalidHeaderValue,
          std::make_unique<forgel::HttpError>(forgel::HttpErrorKind::InvalidHeaderValue)));
    }
  }
  forgel::Request& request = request_of(ctx);
  // Both headers get the same text. If the second header fails, the first has already been
  // written.
  for (std::string_view name : {"user-agent", "x-qel-user-agent"}) {
    auto r = request.headers.try_append(name, value);
    if (!r) {
      return std::unexpected(std::make_unique<UserAgentHeaderError>(
          UserAgentHeaderError::Kind::InvalidHeaderValue,
          std::make_unique<forgel::HttpError>(std::move(r.error()))));
    }
  }
  return {};
}

// A tab (0x09) becomes "%09" and byte 0xC3 becomes "%C3", while '%' itself is left as it is.
std::string encode_trace_id(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    if (c < 0x20 || c >= 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void RecursionDetectionInterceptor::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct(f, "RecursionDetectionInterceptor").field("env", env_).finish();
}

forgel::HookResult RecursionDetectionInterceptor::modify_before_signing(
    forgel::InterceptorContext& ctx, const forgel::RuntimeComponents&, forgel::ConfigBag&) {
  forgel::Request& request = request_of(ctx);
  // A trace id already on the request is never overwritten.
  if (request.headers.contains("x-qeln-trace-id")) return {};
  auto function_name = env_.get("NIMBRA_ZEPHRA_FUNCTION_NAME");
  auto trace_id = env_.get("_X_QELN_TRACE_ID");
  // Both variables must be set; otherwise nothing is added.
  if (!function_name || !trace_id) return {};
  const std::string encoded = encode_trace_id(*trace_id);
  auto r = request.headers.try_insert("x-qeln-trace-id", encoded);
  // After encoding only printable ASCII remains, so a rejected insert is treated as an invariant
  // failure, not a returned error.
  if (!r) forgel::invariant_failed("header is encoded, header must be valid");
  return {};
}

}  // namespace nimbra::runtime
