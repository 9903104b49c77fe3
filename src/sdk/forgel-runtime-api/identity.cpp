/*
 * Allocates identity cache partition keys, formats identities, resolvers and build errors for
 * debug output, and implements the non-template parts of Identity and IdentityBuilder. An identity
 * holds type-erased shared data plus a list of type-keyed property boxes. with_own_count re-points
 * those same objects at one fresh control block. The builder fills a private Identity and moves it
 * out on build, after checking that data was given.
 */
#include "sdk/forgel-runtime-api/identity.h"

#include <atomic>

#include "sdk/forgel-runtime-api/time.h"

namespace forgel {

IdentityCachePartition IdentityCachePartition::new_partition() {
  // One process-wide counter: each call yields a distinct key (0, then 1, ...). Relaxed order is
  // enough because only uniqueness matters, not ordering with other memory.
  static std::atomic<std::uint64_t> next{0};
  return IdentityCachePartition{next.fetch_add(1, std::memory_order_relaxed)};
}

void debug_fmt(DebugFormatter& f, IdentityCachePartition p) {
  DebugTuple(f, "IdentityCachePartition").field(p.value).finish();
}

void IdentityBuildError::fmt_display(std::string& out) const {
  out += "missing required field: ";
  out += field_;
}

void IdentityBuildError::fmt_debug(DebugFormatter& f) const {
  DebugStruct(f, "BuildError")
      .field_erased("kind", &field_,
                    [](const void* p, DebugFormatter& f) {
                      DebugTuple(f, "MissingRequiredField")
                          .field(*static_cast<const std::string*>(p))
                          .finish();
                    })
      .finish();
}

Identity Identity::with_own_count() const {
  // The counter on cache lines of its own, so that counting one group's copies never slows the
  // neighbours' counts.
  struct alignas(128) Owner {
    Identity identity;
  };
  // The owner holds a full copy of this identity, so it keeps the data and every property box
  // alive for as long as any copy of the result exists.
  auto owner = std::make_shared<const Owner>(Owner{*this});
  Identity out = *this;
  // Aliasing constructor: the pointer stays the original data object, but ownership is counted on
  // the owner's control block.
  out.data_ = std::shared_ptr<const void>(owner, data_.get());
  // The copied vector still shares the original boxes; each entry is re-pointed at the same box
  // under the owner's count.
  for (auto& [id, box] : out.properties_) box = std::shared_ptr<TypeErasedBox>(owner, box.get());
  return out;
}

void Identity::put_property(TypeId id, std::shared_ptr<TypeErasedBox> box) {
  // Linear search by type id: setting a type twice replaces its box, so each type appears at most
  // once and property<T>() finds that one.
  for (auto& [k, v] : properties_) {
    if (k == id) {
      v = std::move(box);
      return;
    }
  }
  properties_.emplace_back(id, std::move(box));
}

std::expected<Identity, IdentityBuildError> IdentityBuilder::build() {
  // A missing data pointer yields the error whose display reads "missing required field: data".
  if (!id_.data_) return std::unexpected(IdentityBuildError("data"));
  if (id_.data_debug_ == nullptr) {
    // data() and the constructor set data_debug_ together with data_, so a null formatter here
    // means that pairing was broken.
    invariant_failed("should always be set when `data` is set");
  }
  // Moving leaves id_.data_ empty, so a second build() on the same builder fails with the "data"
  // error.
  return std::move(id_);
}

void debug_fmt(DebugFormatter& f, const Identity& i) {
  struct DataView {
    const Identity& id;
  };
  struct ExpirationView {
    std::optional<SystemTime> t;
  };
  DebugStruct s(f, "Identity");
  s.field_erased("data", &i, [](const void* p, DebugFormatter& df) {
    static_cast<const Identity*>(p)->fmt_data(df);
  });
  std::optional<SystemTimeDebug> expiration;
  if (auto e = i.expiration()) expiration = SystemTimeDebug{*e};
  s.field("expiration", expiration);
  std::size_t n = 0;
  for (const auto& [id, box] : i.properties()) {
    // Properties are labelled by position (property_0, property_1, ...) because their type ids are
    // not printed.
    std::string name = "property_" + std::to_string(n++);
    s.field(name, *box);
  }
  s.finish();
}

SharedIdentityResolver::SharedIdentityResolver(std::shared_ptr<const IdentityResolver> inner)
    : inner_(std::move(inner)),
      partition_(inner_->cache_partition().value_or(IdentityCachePartition::new_partition())) {}

void debug_fmt(DebugFormatter& f, const SharedIdentityResolver& r) {
  DebugStruct(f, "SharedIdentityResolver")
      .field("inner", *r.inner())
      .field("cache_partition", r.cache_partition())
      .finish();
}

}  // namespace forgel
