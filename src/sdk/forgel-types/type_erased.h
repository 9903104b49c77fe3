// Owning containers for values and errors whose type the holder does not know, taken back out
// by a type check that compares a per-type tag (no string hashing), and the two-state `Value`
// in which the configuration bag stores every entry.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/error.h"

namespace forgel {

// 128-bit type identity: a per-type tag address, unique within the process.
struct TypeId {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;

  template <class T>
  static TypeId of() noexcept;

  friend bool operator==(const TypeId&, const TypeId&) = default;
};

namespace detail {
template <class T>
inline constexpr char kTypeTag = 0;
inline constexpr std::uint64_t kTypeIdSalt = 0x666f7267656c7479ULL;
}  // namespace detail

template <class T>
TypeId TypeId::of() noexcept {
  return TypeId{detail::kTypeIdSalt,
                reinterpret_cast<std::uint64_t>(&detail::kTypeTag<std::remove_cvref_t<T>>)};
}

void debug_fmt(DebugFormatter& f, const TypeId& id);

// Ends the process after a broken invariant, with the given message.
[[noreturn]] void invariant_failed(std::string_view message);

class TypeErasedBox;

namespace detail {
struct BoxVTable {
  TypeId (*id)() noexcept;
  void (*destroy)(void*) noexcept;
  void (*debug)(const void*, DebugFormatter&);
  TypeErasedBox (*clone)(const void*);  // null: the box does not clone
};
template <class T>
TypeErasedBox clone_box(const void* p);
template <class T>
void destroy_value(void* p) noexcept {
  delete static_cast<T*>(p);
}
template <class T>
TypeId id_of() noexcept {
  return TypeId::of<T>();
}
template <class T>
inline constexpr BoxVTable kBoxVTable{&id_of<T>, &destroy_value<T>, &debug_thunk<T>, nullptr};
template <class T>
inline constexpr BoxVTable kCloneBoxVTable{&id_of<T>, &destroy_value<T>, &debug_thunk<T>,
                                           &clone_box<T>};
}  // namespace detail

// Any debug-printable value, owned. Boxes made by `new_with_clone` can be copied through
// `try_clone`; boxes made by `make` never clone, whatever the value's type.
class TypeErasedBox {
 public:
  template <Debuggable T>
  static TypeErasedBox make(T value) {
    using U = std::remove_cvref_t<T>;
    return TypeErasedBox(new U(std::move(value)), &detail::kBoxVTable<U>);
  }
  template <Debuggable T>
  requires std::is_copy_constructible_v<std::remove_cvref_t<T>>
  static TypeErasedBox new_with_clone(T value) {
    using U = std::remove_cvref_t<T>;
    return TypeErasedBox(new U(std::move(value)), &detail::kCloneBoxVTable<U>);
  }

  TypeErasedBox(TypeErasedBox&& o) noexcept : p_(std::exchange(o.p_, nullptr)), vt_(o.vt_) {}
  TypeErasedBox& operator=(TypeErasedBox&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
      vt_ = o.vt_;
    }
    return *this;
  }
  TypeErasedBox(const TypeErasedBox&) = delete;
  TypeErasedBox& operator=(const TypeErasedBox&) = delete;
  ~TypeErasedBox() { reset(); }

  TypeId type_id() const noexcept { return vt_->id(); }
  template <class T>
  bool is() const noexcept {
    return p_ != nullptr && vt_->id() == TypeId::of<T>();
  }
  bool cloneable() const noexcept { return vt_->clone != nullptr; }

  template <class T>
  const T* downcast_ref() const noexcept {
    return is<T>() ? static_cast<const T*>(p_) : nullptr;
  }
  template <class T>
  T* downcast_mut() noexcept {
    return is<T>() ? static_cast<T*>(p_) : nullptr;
  }
  // The owned value, or this box unchanged when the type differs.
  template <class T>
  std::expected<T, TypeErasedBox> downcast() && {
    if (!is<T>()) return std::unexpected(std::move(*this));
    T out = std::move(*static_cast<T*>(p_));
    reset();
    return out;
  }

  std::optional<TypeErasedBox> try_clone() const {
    if (vt_->clone == nullptr) return std::nullopt;
    return vt_->clone(p_);
  }

  // The value's own debug text, without the container's prefix.
  void fmt_value(DebugFormatter& f) const { vt_->debug(p_, f); }

  // For the configuration bag's checked lookups: the value, after the type check.
  const void* raw() const noexcept { return p_; }
  void* raw() noexcept { return p_; }

 private:
  TypeErasedBox(void* p, const detail::BoxVTable* vt) : p_(p), vt_(vt) {}
  void reset() noexcept {
    if (p_ != nullptr) vt_->destroy(p_);
    p_ = nullptr;
  }

  void* p_;
  const detail::BoxVTable* vt_;
};

// "TypeErasedBox[Clone]:" or "TypeErasedBox[!Clone]:" followed by the value's debug text.
void debug_fmt(DebugFormatter& f, const TypeErasedBox& b);

template <class T>
TypeErasedBox detail::clone_box(const void* p) {
  return TypeErasedBox::new_with_clone(T(*static_cast<const T*>(p)));
}

// Any error value (a class derived from `Error`), owned.
class TypeErasedError {
 public:
  template <class T>
  requires std::is_base_of_v<Error, std::remove_cvref_t<T>>
  static TypeErasedError make(T value) {
    using U = std::remove_cvref_t<T>;
    return TypeErasedError(std::make_unique<U>(std::move(value)), TypeId::of<U>());
  }
  // Adopts an already boxed error; its identity is that of `T`.
  template <class T>
  requires std::is_base_of_v<Error, T>
  static TypeErasedError from_box(std::unique_ptr<T> value) {
    return TypeErasedError(std::move(value), TypeId::of<T>());
  }

  TypeId type_id() const noexcept { return id_; }
  template <class T>
  bool is() const noexcept {
    return field_ != nullptr && id_ == TypeId::of<T>();
  }
  template <class T>
  const T* downcast_ref() const noexcept {
    return is<T>() ? static_cast<const T*>(field_.get()) : nullptr;
  }
  template <class T>
  T* downcast_mut() noexcept {
    return is<T>() ? static_cast<T*>(field_.get()) : nullptr;
  }
  template <class T>
  std::expected<T, TypeErasedError> downcast() && {
    if (!is<T>()) return std::unexpected(std::move(*this));
    T out = std::move(*static_cast<T*>(field_.get()));
    field_.reset();
    return out;
  }

  // The wrapped error seen through the error interface.
  const Error& as_error() const { return *field_; }
  // Display: exactly the wrapped error's; source: the wrapped error's own source.
  std::string to_string() const { return field_->to_string(); }
  const Error* source() const { return field_->source(); }

 private:
  TypeErasedError(std::unique_ptr<Error> field, TypeId id) : field_(std::move(field)), id_(id) {}
  std::unique_ptr<Error> field_;
  TypeId id_;
};

// "TypeErasedError:" followed by the error's debug text.
void debug_fmt(DebugFormatter& f, const TypeErasedError& e);

// An explicitly removed setting: hides older values of the same type in a configuration bag.
struct ExplicitlyUnset {
  std::string_view type_name;
};

template <class T>
class Value {
 public:
  Value(T v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT: implicit Set
  Value(ExplicitlyUnset u) : v_(std::in_place_index<1>, u) {}
  static Value explicitly_unset(std::string_view type_name) {
    return Value(ExplicitlyUnset{type_name});
  }

  bool is_set() const noexcept { return v_.index() == 0; }
  bool is_unset() const noexcept { return v_.index() == 1; }
  const T* get() const noexcept { return std::get_if<0>(&v_); }
  T* get() noexcept { return std::get_if<0>(&v_); }
  std::string_view unset_type_name() const { return std::get<1>(v_).type_name; }

 private:
  std::variant<T, ExplicitlyUnset> v_;
};

// Set(x) / ExplicitlyUnset("type name").
template <class T>
void debug_fmt(DebugFormatter& f, const Value<T>& v) {
  if (const T* x = v.get()) {
    DebugTuple(f, "Set").field(*x).finish();
  } else {
    DebugTuple(f, "ExplicitlyUnset").field(DebugQuoted{v.unset_type_name()}).finish();
  }
}

}  // namespace forgel
