// Identities (what resolvers produce and signers consume), their resolvers and the identity
// cache interface, with the cache partition keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/asio_fwd.h"
#include "sdk/forgel-types/config_bag.h"
#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/error.h"
#include "sdk/forgel-types/type_erased.h"

namespace forgel {

using SystemTime = std::chrono::system_clock::time_point;

class ConfigBag;
class RuntimeComponents;
class RuntimeComponentsBuilder;

// Names one partition of the identity cache. Every new resolver or provider handle gets a key of
// its own; clones of a handle keep theirs.
struct IdentityCachePartition {
  std::uint64_t value = 0;
  static IdentityCachePartition new_partition();
  friend bool operator==(IdentityCachePartition, IdentityCachePartition) = default;
  friend auto operator<=>(IdentityCachePartition, IdentityCachePartition) = default;
};
void debug_fmt(DebugFormatter& f, IdentityCachePartition p);

class IdentityBuildError final : public Error {
 public:
  explicit IdentityBuildError(std::string field) : field_(std::move(field)) {}
  const std::string& field() const { return field_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;

 private:
  std::string field_;
};

class Identity {
 public:
  using DebugFn = void (*)(const void*, DebugFormatter&);

  // Identity::new: the data and its expiration, no properties.
  template <Debuggable T>
  Identity(T data, std::optional<SystemTime> expiration)
      : data_(std::make_shared<const T>(std::move(data))),
        data_debug_(&detail::debug_thunk<T>),
        data_type_(TypeId::of<T>()),
        expiration_(expiration) {}

  // The data when it has type T, else null.
  template <class T>
  const T* data() const {
    return data_type_ == TypeId::of<T>() ? static_cast<const T*>(data_.get()) : nullptr;
  }
  std::optional<SystemTime> expiration() const { return expiration_; }

  template <class T>
  const T* property() const {
    for (const auto& [id, box] : properties_)
      if (id == TypeId::of<T>()) return box->template downcast_ref<T>();
    return nullptr;
  }
  template <Debuggable T>
  void set_property(T value) {
    put_property(TypeId::of<T>(),
                 std::make_shared<TypeErasedBox>(TypeErasedBox::make(std::move(value))));
  }
  const std::vector<std::pair<TypeId, std::shared_ptr<TypeErasedBox>>>& properties() const {
    return properties_;
  }

  void fmt_data(DebugFormatter& f) const { data_debug_(data_.get(), f); }

  // The same identity (same data and properties, not copies of them), whose copies count their
  // references in one new counter of its own instead of the shared ones: a cache that hands
  // out copies from many threads keeps one of these per thread group, so the counts it bumps
  // stay in that group's core caches.
  Identity with_own_count() const;

 private:
  friend class IdentityBuilder;
  Identity() = default;
  void put_property(TypeId id, std::shared_ptr<TypeErasedBox> box);

  std::shared_ptr<const void> data_;
  DebugFn data_debug_ = nullptr;
  TypeId data_type_;
  std::vector<std::pair<TypeId, std::shared_ptr<TypeErasedBox>>> properties_;
  std::optional<SystemTime> expiration_;
};

void debug_fmt(DebugFormatter& f, const Identity& i);

class IdentityBuilder {
 public:
  template <Debuggable T>
  IdentityBuilder& data(T value) {
    id_.data_ = std::make_shared<const T>(std::move(value));
    id_.data_debug_ = &detail::debug_thunk<T>;
    id_.data_type_ = TypeId::of<T>();
    return *this;
  }
  IdentityBuilder& expiration(std::optional<SystemTime> t) {
    id_.expiration_ = t;
    return *this;
  }
  template <Debuggable T>
  IdentityBuilder& property(T value) {
    id_.set_property(std::move(value));
    return *this;
  }
  // Fails with MissingRequiredField "data" when no data was given.
  std::expected<Identity, IdentityBuildError> build();

 private:
  Identity id_;
};

// The empty identity of the "noAuth" scheme.
struct NoAuthIdentity {};
inline void debug_fmt(DebugFormatter& f, const NoAuthIdentity&) { f.write("NoAuthIdentity"); }

using IdentityResult = std::expected<Identity, BoxError>;

class IdentityResolver {
 public:
  virtual ~IdentityResolver() = default;
  virtual void fmt_debug(DebugFormatter& f) const { f.write("IdentityResolver"); }
  virtual base::Awaitable<IdentityResult> resolve_identity(const RuntimeComponents& components,
                                                           const ConfigBag& config) const = 0;
  // An identity to use when a resolution was cut off by a time-out.
  virtual std::optional<Identity> fallback_on_interrupt() const { return std::nullopt; }
  // 0: the runtime components' identity cache; 1: the resolver caches by itself.
  virtual std::uint8_t cache_location() const { return 0; }
  virtual std::optional<IdentityCachePartition> cache_partition() const { return std::nullopt; }
};

// A resolver together with the cache partition under which the identity cache keeps its
// identities: the resolver's own partition, or a new one.
class SharedIdentityResolver {
 public:
  SharedIdentityResolver(std::shared_ptr<const IdentityResolver> inner);  // NOLINT
  template <class T>
  requires std::is_base_of_v<IdentityResolver, T> SharedIdentityResolver(
      std::shared_ptr<T> inner)  // NOLINT
      : SharedIdentityResolver(std::shared_ptr<const IdentityResolver>(std::move(inner))) {}

  const IdentityResolver& operator*() const { return *inner_; }
  const IdentityResolver* operator->() const { return inner_.get(); }
  const std::shared_ptr<const IdentityResolver>& inner() const { return inner_; }
  IdentityCachePartition cache_partition() const { return partition_; }

 private:
  std::shared_ptr<const IdentityResolver> inner_;
  IdentityCachePartition partition_;
};

void debug_fmt(DebugFormatter& f, const SharedIdentityResolver& r);

class IdentityCache {
 public:
  virtual ~IdentityCache() = default;
  virtual void fmt_debug(DebugFormatter& f) const { f.write("IdentityCache"); }
  // The resolver is borrowed for the call: a cache that needs it after returning (a load still
  // to run) keeps its own copy, so a hit touches no reference count of the caller's handle.
  virtual base::Awaitable<IdentityResult> resolve_cached_identity(
      const SharedIdentityResolver& resolver, const RuntimeComponents& components,
      const ConfigBag& config) const = 0;
  virtual std::expected<void, BoxError> validate_base_client_config(
      const RuntimeComponentsBuilder& components, const ConfigBag& config) const {
    return {};
  }
  virtual std::expected<void, BoxError> validate_final_config(const RuntimeComponents& components,
                                                              const ConfigBag& config) const {
    return {};
  }
};

using SharedIdentityCache = std::shared_ptr<const IdentityCache>;

}  // namespace forgel
