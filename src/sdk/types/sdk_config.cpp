/*
 * Implements the builder round trip of SdkConfig, its per-setting origin table and its debug form.
 * to_builder copies the whole config into a new builder. insert_origin records where a setting
 * came from, and get_origin reads it back, falling back to the unknown origin. The debug form
 * wraps each shared handle in a small view struct, so the handle prints as None or as Some around
 * a named tuple or struct.
 */
#include "sdk/types/sdk_config.h"

#include "sdk/forgel-types/debug.h"

namespace nimbra::types {

using forgel::DebugFormatter;
using forgel::DebugStruct;
using forgel::DebugTuple;

SdkConfigBuilder SdkConfig::to_builder() const {
  SdkConfigBuilder b;
  // Copies every field, so the builder starts from this config's current values.
  b.c_ = *this;
  return b;
}

Origin SdkConfig::get_origin(std::string_view setting) const {
  auto it = config_origins_.find(std::string(setting));
  // A setting that was never recorded reports Origin::unknown() rather than failing.
  return it == config_origins_.end() ? Origin::unknown() : it->second;
}

std::optional<Origin> SdkConfigBuilder::insert_origin(std::string_view setting, Origin origin) {
  // try_emplace inserts only when the name is new; otherwise the old origin is replaced and
  // returned. For example, inserting region from the environment and then programmatically returns
  // nullopt first and the environment origin second.
  auto [it, inserted] = c_.config_origins_.try_emplace(std::string(setting), origin);
  if (inserted) return std::nullopt;
  Origin before = it->second;
  it->second = origin;
  return before;
}

namespace {

// A shared handle printed as the tuple form named after the handle around the component.
template <class H>
struct NamedHandle {
  std::string_view name;
  const H& handle;
};
template <class H>
void debug_fmt(DebugFormatter& f, const NamedHandle<H>& h) {
  DebugTuple(f, h.name).field(*h.handle).finish();
}

template <class H>
struct OptionalHandle {
  std::string_view name;
  const std::optional<H>& handle;
};
template <class H>
void debug_fmt(DebugFormatter& f, const OptionalHandle<H>& h) {
  // Prints None both when the optional is empty and when it holds an empty handle.
  if (!h.handle || !*h.handle) {
    f.write("None");
    return;
  }
  // Otherwise the output is Some(Name(component)), for example Some(SharedAsyncSleep(...)).
  NamedHandle<H> named{h.name, *h.handle};
  DebugTuple(f, "Some").field(named).finish();
}

// Uses the same None rule as OptionalHandle; the Some branch prints a SharedHttpClient struct.
struct HttpClientHandle {
  const std::optional<forgel::SharedHttpClient>& handle;
};
void debug_fmt(DebugFormatter& f, const HttpClientHandle& h) {
  if (!h.handle || !*h.handle) {
    f.write("None");
    return;
  }
  const forgel::SharedHttpClient& c = *h.handle;
  DebugTuple(f, "Some")
      .field_erased(&c,
                    [](const void* p, DebugFormatter& f) {
                      const auto& c = *static_cast<const forgel::SharedHttpClient*>(p);
                      // Dereferences the handle and prints the pointee under the field name
                      // selector.
                      DebugStruct(f, "SharedHttpClient").field("selector", *c).finish();
                    })
      .finish();
}

struct ProtocolHandle {
  const std::optional<SharedClientProtocol>& handle;
};
void debug_fmt(DebugFormatter& f, const ProtocolHandle& h) {
  if (!h.handle || !*h.handle) {
    f.write("None");
    return;
  }
  const SharedClientProtocol& p = *h.handle;
  DebugTuple(f, "Some")
      .field_erased(&p,
                    [](const void* ptr, DebugFormatter& f) {
                      const auto& p = *static_cast<const SharedClientProtocol*>(ptr);
                      DebugStruct(f, "SharedClientProtocol").field("inner", *p).finish();
                    })
      .finish();
}

struct TokenProviderView {
  const std::optional<SharedTokenProvider>& handle;
};
void debug_fmt(DebugFormatter& f, const TokenProviderView& v) {
  // Only the optional's presence is tested here, not the handle inside it.
  if (!v.handle) {
    f.write("None");
    return;
  }
  DebugTuple(f, "Some")
      .field_erased(
          &*v.handle,
          [](const void* p, DebugFormatter& f) {
            const auto& t = *static_cast<const SharedTokenProvider*>(p);
            // Prints the provider and its cache partition as two tuple fields.
            DebugTuple(f, "SharedTokenProvider").field(*t).field(t.cache_partition()).finish();
          })
      .finish();
}

struct ServiceConfigView {
  const SharedServiceConfigSource& source;
};
void debug_fmt(DebugFormatter& f, const ServiceConfigView& v) {
  // The source is a handle, not an optional, and an empty one prints None.
  if (!v.source) {
    f.write("None");
    return;
  }
  DebugTuple(f, "Some").field(*v.source).finish();
}

}  // namespace

void debug_fmt(DebugFormatter& f, const SdkConfig& c) {
  // Fields print in the order listed here; each shared handle goes through one of the views above,
  // so an empty one prints None.
  DebugStruct(f, "SdkConfig")
      .field("app_name", c.app_name_)
      .field("framework_metadata", c.framework_metadata_)
      .field("auth_scheme_preference", c.auth_scheme_preference_)
      .field("nim4a_signing_region_set", c.nim4a_signing_region_set_)
      .field("identity_cache",
             OptionalHandle<forgel::SharedIdentityCache>{"SharedIdentityCache", c.identity_cache_})
      .field("credentials_provider", c.credentials_provider_)
      .field("token_provider", TokenProviderView{c.token_provider_})
      .field("region", c.region_)
      .field("account_id_endpoint_mode", c.account_id_endpoint_mode_)
      .field("endpoint_url", c.endpoint_url_)
      .field("retry_config", c.retry_config_)
      .field("sleep_impl",
             OptionalHandle<forgel::SharedAsyncSleep>{"SharedAsyncSleep", c.sleep_impl_})
      .field("time_source",
             OptionalHandle<forgel::SharedTimeSource>{"SharedTimeSource", c.time_source_})
      .field("timeout_config", c.timeout_config_)
      .field("stalled_stream_protection_config", c.stalled_stream_protection_config_)
      .field("http_client", HttpClientHandle{c.http_client_})
      .field("use_fips", c.use_fips_)
      .field("use_dual_stack", c.use_dual_stack_)
      .field("behavior_version", c.behavior_version_)
      .field("service_config", ServiceConfigView{c.service_config_})
      .field("config_origins", c.config_origins_)
      .field("disable_request_compression", c.disable_request_compression_)
      .field("request_min_compression_size_bytes", c.request_min_compression_size_bytes_)
      .field("request_checksum_calculation", c.request_checksum_calculation_)
      .field("response_checksum_validation", c.response_checksum_validation_)
      .field("protocol", ProtocolHandle{c.protocol_})
      .finish();
}

}  // namespace nimbra::types
