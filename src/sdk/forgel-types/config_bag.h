// The configuration bag: typed settings looked up by their type alone, stored in layers that
// are frozen and stacked, with one mutable head layer on top.
//
// A stored type declares its store kind and the type-name text of its explicit unset:
//   struct Region { ...; static constexpr std::string_view kTypeName =
//                         "nimbra_types::region::Region"; };
//   struct SdkFeature { ...; static constexpr forgel::StoreKind kStoreKind =
//                             forgel::StoreKind::Append; };
// or through a specialisation of `forgel::StoreTraits<T>` for types it cannot change.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sdk/forgel-types/type_erased.h"

namespace forgel {

enum class StoreKind { Replace, Append };

namespace detail {
template <class T>
concept HasStoreKind = requires {
  { T::kStoreKind } -> std::convertible_to<StoreKind>;
};
template <class T>
concept HasTypeName = requires {
  { T::kTypeName } -> std::convertible_to<std::string_view>;
};
}  // namespace detail

template <class T>
struct StoreTraits {
  static constexpr StoreKind kind = [] {
    if constexpr (detail::HasStoreKind<T>) {
      return T::kStoreKind;
    } else {
      return StoreKind::Replace;
    }
  }();
  static constexpr std::string_view type_name = [] {
    if constexpr (detail::HasTypeName<T>) {
      return std::string_view(T::kTypeName);
    } else {
      return std::string_view("unknown");
    }
  }();
};

template <class T>
concept ReplaceStored = StoreTraits<T>::kind == StoreKind::Replace;
template <class T>
concept AppendStored = StoreTraits<T>::kind == StoreKind::Append;

// The form in which T is stored: Value<T> (replace) or Value<vector<T>> (append).
template <class T>
using StoredForm =
    std::conditional_t<StoreTraits<T>::kind == StoreKind::Append, Value<std::vector<T>>, Value<T>>;

class FrozenLayer;
class ConfigBag;
struct TimeoutConfig;
struct RetryConfig;

class Layer {
 public:
  // A static name (a string literal) is kept as it stands; an owned name is copied.
  template <std::size_t N>
  explicit Layer(const char (&static_name)[N]) : static_name_(static_name, N - 1) {}
  explicit Layer(std::string owned_name)
      : owned_name_(std::make_unique<std::string>(std::move(owned_name))) {}
  static Layer with_static_name(std::string_view static_name) {
    Layer l;
    l.static_name_ = static_name;
    return l;
  }

  Layer(Layer&&) noexcept = default;
  Layer& operator=(Layer&&) noexcept = default;

  std::string_view name() const { return owned_name_ ? *owned_name_ : static_name_; }
  bool has_owned_name() const { return owned_name_ != nullptr; }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }

  // Replace-stored types.
  template <ReplaceStored T>
  Layer& store_put(T value) {
    put_box(TypeId::of<Value<T>>(), TypeErasedBox::make(Value<T>(std::move(value))));
    return *this;
  }
  template <ReplaceStored T>
  Layer& store_or_unset(std::optional<T> value) {
    return value ? store_put(std::move(*value)) : unset<T>();
  }
  // Explicitly unsets T (hiding older layers), with T's type-name text or the given text.
  template <class T>
  Layer& unset(std::string_view type_name = StoreTraits<T>::type_name) {
    put_box(TypeId::of<StoredForm<T>>(),
            TypeErasedBox::make(StoredForm<T>(ExplicitlyUnset{type_name})));
    return *this;
  }

  // Append-stored types.
  template <AppendStored T>
  Layer& store_append(T item) {
    using V = Value<std::vector<T>>;
    TypeErasedBox* b = find_box(TypeId::of<V>());
    if (b == nullptr) {
      std::vector<T> v;
      v.push_back(std::move(item));
      put_box(TypeId::of<V>(), TypeErasedBox::make(V(std::move(v))));
      return *this;
    }
    V* entry = checked_mut<V>(*b);
    if (entry->is_unset()) {
      std::vector<T> v;
      v.push_back(std::move(item));
      *entry = V(std::move(v));
    } else {
      entry->get()->push_back(std::move(item));
    }
    return *this;
  }
  template <AppendStored T>
  Layer& clear() {
    return unset<T>();
  }

  // The entry stored in this layer for T (replace: Value<T>; append: Value<vector<T>>).
  template <class T>
  const StoredForm<T>* get_value() const {
    const TypeErasedBox* b = find_box(TypeId::of<StoredForm<T>>());
    return b ? checked<StoredForm<T>>(*b) : nullptr;
  }
  template <class T>
  StoredForm<T>* get_value_mut() {
    TypeErasedBox* b = find_box(TypeId::of<StoredForm<T>>());
    return b ? checked_mut<StoredForm<T>>(*b) : nullptr;
  }
  // The value stored in this layer only (null when absent or unset).
  template <ReplaceStored T>
  const T* load() const {
    const Value<T>* v = get_value<T>();
    return v ? v->get() : nullptr;
  }
  template <ReplaceStored T>
  T* get_mut() {
    Value<T>* v = get_value_mut<T>();
    return v ? v->get() : nullptr;
  }

  FrozenLayer freeze() &&;

  // Untyped access, for the cloneable layer and the bag. Returns the entry it replaced.
  std::optional<TypeErasedBox> put_box(TypeId key, TypeErasedBox box);
  const TypeErasedBox* find_box(TypeId key) const;
  TypeErasedBox* find_box(TypeId key);

  // Entries in table order.
  const std::vector<std::pair<TypeId, TypeErasedBox>>& items() const { return items_; }

  template <class V>
  static const V* checked(const TypeErasedBox& b) {
    const V* v = b.downcast_ref<V>();
    if (v == nullptr) invariant_failed("typechecked");
    return v;
  }
  template <class V>
  static V* checked_mut(TypeErasedBox& b) {
    V* v = b.downcast_mut<V>();
    if (v == nullptr) invariant_failed("typechecked");
    return v;
  }

 private:
  friend class CloneableLayer;
  Layer() = default;

  std::string_view static_name_;
  std::unique_ptr<std::string> owned_name_;
  std::vector<std::pair<TypeId, TypeErasedBox>> items_;
};

// Layer { name: "...", items: [...] }
void debug_fmt(DebugFormatter& f, const Layer& l);

// A layer that can no longer change, shared between bags and threads.
class FrozenLayer {
 public:
  explicit FrozenLayer(Layer layer) : layer_(std::make_shared<const Layer>(std::move(layer))) {}
  const Layer& layer() const { return *layer_; }
  const Layer* operator->() const { return layer_.get(); }
  template <ReplaceStored T>
  const T* load() const {
    return layer_->load<T>();
  }

 private:
  std::shared_ptr<const Layer> layer_;
};

// FrozenLayer(Layer { ... })
void debug_fmt(DebugFormatter& f, const FrozenLayer& l);

inline FrozenLayer Layer::freeze() && { return FrozenLayer(std::move(*this)); }

// A layer of cloneable settings only, so that a client configuration builder can be copied.
class CloneableLayer {
 public:
  template <std::size_t N>
  explicit CloneableLayer(const char (&static_name)[N]) : layer_(static_name) {}
  explicit CloneableLayer(std::string owned_name) : layer_(std::move(owned_name)) {}

  CloneableLayer(CloneableLayer&&) noexcept = default;
  CloneableLayer& operator=(CloneableLayer&&) noexcept = default;
  CloneableLayer(const CloneableLayer& o);
  CloneableLayer& operator=(const CloneableLayer& o) {
    if (this != &o) *this = CloneableLayer(o);
    return *this;
  }

  template <ReplaceStored T>
  requires std::is_copy_constructible_v<T> CloneableLayer& store_put(T value) {
    layer_.put_box(TypeId::of<Value<T>>(),
                   TypeErasedBox::new_with_clone(Value<T>(std::move(value))));
    return *this;
  }
  template <ReplaceStored T>
  CloneableLayer& store_or_unset(std::optional<T> value) {
    return value ? store_put(std::move(*value)) : unset<T>();
  }
  template <class T>
  CloneableLayer& unset(std::string_view type_name = StoreTraits<T>::type_name) {
    layer_.put_box(TypeId::of<StoredForm<T>>(),
                   TypeErasedBox::new_with_clone(StoredForm<T>(ExplicitlyUnset{type_name})));
    return *this;
  }
  template <AppendStored T>
  requires std::is_copy_constructible_v<T> CloneableLayer& store_append(T item) {
    using V = Value<std::vector<T>>;
    TypeErasedBox* b = layer_.find_box(TypeId::of<V>());
    V* entry = b ? Layer::checked_mut<V>(*b) : nullptr;
    if (entry == nullptr || entry->is_unset()) {
      std::vector<T> v;
      v.push_back(std::move(item));
      layer_.put_box(TypeId::of<V>(), TypeErasedBox::new_with_clone(V(std::move(v))));
    } else {
      entry->get()->push_back(std::move(item));
    }
    return *this;
  }
  template <AppendStored T>
  CloneableLayer& clear() {
    return unset<T>();
  }

  template <ReplaceStored T>
  const T* load() const {
    return layer_.load<T>();
  }
  template <ReplaceStored T>
  T* get_mut() {
    return layer_.get_mut<T>();
  }
  template <class T>
  const StoredForm<T>* get_value() const {
    return layer_.get_value<T>();
  }

  std::string_view name() const { return layer_.name(); }
  bool empty() const { return layer_.empty(); }
  const Layer& layer() const { return layer_; }

  // A copy frozen for bags; this layer stays usable.
  FrozenLayer freeze() const { return CloneableLayer(*this).into_layer().freeze(); }
  Layer into_layer() && { return std::move(layer_); }

 private:
  Layer layer_;
};

// CloneableLayer(Layer { ... })
void debug_fmt(DebugFormatter& f, const CloneableLayer& l);

// Lookup results of append-stored types: items newest first.
template <class T>
using AppendItems = std::vector<const T*>;

class ConfigBag {
 public:
  // A bag with an empty tail and a head named "interceptor_state".
  ConfigBag() : head_("interceptor_state") {}
  ConfigBag(ConfigBag&&) noexcept = default;
  ConfigBag& operator=(ConfigBag&&) noexcept = default;

  ConfigBag& push_layer(Layer layer) {
    tail_.push_back(std::move(layer).freeze());
    return *this;
  }
  ConfigBag& push_shared_layer(FrozenLayer layer) {
    tail_.push_back(std::move(layer));
    return *this;
  }

  Layer& interceptor_state() { return head_; }
  const Layer& interceptor_state() const { return head_; }
  const std::vector<FrozenLayer>& tail() const { return tail_; }

  // The newest value of T, or null (absent, or unset in a newer layer than any value).
  template <ReplaceStored T>
  const T* load() const {
    const Value<T>* v = find_value<T>();
    return v ? v->get() : nullptr;
  }
  // All items of T, newest first, stopping at an explicit unset.
  template <AppendStored T>
  AppendItems<T> load() const {
    AppendItems<T> out;
    const TypeId key = TypeId::of<Value<std::vector<T>>>();
    for_each_box(key, [&](const TypeErasedBox& b) {
      const auto* v = Layer::checked<Value<std::vector<T>>>(b);
      const std::vector<T>* items = v->get();
      if (items == nullptr) return false;
      for (auto it = items->rbegin(); it != items->rend(); ++it) out.push_back(&*it);
      return true;
    });
    return out;
  }
  // The entry of the first layer (in lookup order) that holds T, set or unset.
  template <class T>
  const StoredForm<T>* find_value() const {
    const StoredForm<T>* found = nullptr;
    for_each_box(TypeId::of<StoredForm<T>>(), [&](const TypeErasedBox& b) {
      found = Layer::checked<StoredForm<T>>(b);
      return false;
    });
    return found;
  }
  // Every entry of T in lookup order (set and unset alike).
  template <class T, class Fn>
  void for_each_value(Fn&& fn) const {
    for_each_box(TypeId::of<StoredForm<T>>(), [&](const TypeErasedBox& b) {
      fn(*Layer::checked<StoredForm<T>>(b));
      return true;
    });
  }

  // A mutable reference to T in the head layer only.
  template <ReplaceStored T>
  T* get_mut_from_interceptor_state() {
    return head_.get_mut<T>();
  }

  // The value for change: in the head layer in place; a value found only in a frozen layer is
  // first copied into the head layer. Nothing when absent or unset.
  template <ReplaceStored T>
  requires std::is_copy_constructible_v<T> T* get_mut() {
    if (Value<T>* v = head_.get_value_mut<T>()) return v->get();
    const Value<T>* found = find_value<T>();
    if (found == nullptr || found->get() == nullptr) return nullptr;
    head_.store_put(T(*found->get()));
    return head_.get_mut<T>();
  }

  TimeoutConfig load_merged_timeout_config() const;
  RetryConfig load_merged_retry_config() const;

  // Visits the boxes stored under `key`: the head, then the tail from newest to oldest.
  // `fn` returns false to stop.
  template <class Fn>
  void for_each_box(TypeId key, Fn&& fn) const {
    if (!head_.empty()) {
      if (const TypeErasedBox* b = head_.find_box(key)) {
        if (!fn(*b)) return;
      }
    }
    for (auto it = tail_.rbegin(); it != tail_.rend(); ++it) {
      const Layer& l = it->layer();
      if (l.empty()) continue;
      if (const TypeErasedBox* b = l.find_box(key)) {
        if (!fn(*b)) return;
      }
    }
  }

 private:
  explicit ConfigBag(Layer head) : head_(std::move(head)) {}
  Layer head_;
  std::vector<FrozenLayer> tail_;
};

// ConfigBag { head: Layer {...}, tail: [FrozenLayer(...), ...] }
void debug_fmt(DebugFormatter& f, const ConfigBag& b);

}  // namespace forgel
