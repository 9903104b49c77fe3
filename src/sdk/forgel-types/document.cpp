/*
 * Implements Number's checked conversions, the TryFromNumberError they return, and the debug forms
 * of numbers and documents. Integer targets go through to_unsigned or to_signed, which range-check
 * by kind. Targets of 32 bits and smaller send a Float to lossless_from_float, which accepts only
 * a value that survives the round trip exactly. Floating targets accept integers only within
 * kF64Exact or kF32Exact. When a conversion is refused, the error's kind selects the message, and
 * its stored value, if any, is printed in both the display and debug forms.
 */
#include "sdk/forgel-types/document.h"

#include <cmath>
#include <limits>

namespace forgel {

namespace {
// 2^53: every integer up to this magnitude fits a double exactly, while 2^53 + 1 would round.
constexpr std::uint64_t kF64Exact = 1ull << 53;
// 2^24, the same bound for float.
constexpr std::uint64_t kF32Exact = 1ull << 24;
}  // namespace

// Reads the variant alternative that each kind is built with in this file: u64, i64 or double, and
// none for IntegerOutOfRange. For example, NegativeToUnsigned with -5 gives "cannot convert
// negative integer -5 into an unsigned integer type".
void TryFromNumberError::fmt_display(std::string& out) const {
  switch (kind_) {
    case Kind::IntegerOutOfRange:
      out += "integer too large";
      return;
    case Kind::UnsignedToFloatLoss:
      out += "cannot convert " + std::to_string(std::get<std::uint64_t>(value_)) +
             "u64 into a floating point type without precision loss";
      return;
    case Kind::SignedToFloatLoss:
      out += "cannot convert " + std::to_string(std::get<std::int64_t>(value_)) +
             "i64 into a floating point type without precision loss";
      return;
    case Kind::DoubleToSingleLoss:
      out +=
          "will not attempt to convert " + display_f64(std::get<double>(value_)) + "f64 into a f32";
      return;
    case Kind::FloatToInteger:
      out += "cannot convert floating point number " + display_f64(std::get<double>(value_)) +
             " into an integer";
      return;
    case Kind::NegativeToUnsigned:
      out += "cannot convert negative integer " + std::to_string(std::get<std::int64_t>(value_)) +
             " into an unsigned integer type";
      return;
  }
}

void TryFromNumberError::fmt_debug(DebugFormatter& f) const {
  // Indexed by the Kind's underlying value, so this order must follow the enum's declaration
  // order.
  static constexpr std::string_view kNames[] = {"IntegerOutOfRange", "UnsignedToFloatLoss",
                                                "SignedToFloatLoss", "DoubleToSingleLoss",
                                                "FloatToInteger",    "NegativeToUnsigned"};
  struct KindView {
    const TryFromNumberError& e;
  };
  // field_erased takes an untyped pointer and a plain function, so the error travels inside
  // KindView and is cast back here; v outlives the whole chained statement.
  struct KindFmt {
    static void fmt(const void* p, DebugFormatter& f) {
      const auto& e = static_cast<const KindView*>(p)->e;
      DebugTuple t(f, kNames[static_cast<int>(e.kind_)]);
      std::visit(
          [&](const auto& v) {
            // An empty value, as with IntegerOutOfRange, adds no field.
            if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) t.field(v);
          },
          e.value_);
      t.finish();
    }
  };
  KindView v{*this};
  DebugStruct(f, "TryFromNumberError").field_erased("kind", &v, &KindFmt::fmt).finish();
}

// A Float is always refused here; only to_u64 reaches that case with one.
template <class T>
std::expected<T, TryFromNumberError> Number::to_unsigned() const {
  using K = TryFromNumberError::Kind;
  switch (kind_) {
    case Kind::PosInt:
      // For example, T = uint8_t with u_ = 300 is above 255, so the result is IntegerOutOfRange.
      if (u_ > std::numeric_limits<T>::max())
        return std::unexpected(TryFromNumberError(K::IntegerOutOfRange, {}));
      return static_cast<T>(u_);
    case Kind::NegInt:
      // neg_int accepts a non-negative value, which is then range-checked as a PosInt would be.
      if (i_ >= 0) {
        if (static_cast<std::uint64_t>(i_) > std::numeric_limits<T>::max())
          return std::unexpected(TryFromNumberError(K::IntegerOutOfRange, {}));
        return static_cast<T>(i_);
      }
      return std::unexpected(TryFromNumberError(K::NegativeToUnsigned, i_));
    case Kind::Float:
      return std::unexpected(TryFromNumberError(K::FloatToInteger, f_));
  }
  return std::unexpected(TryFromNumberError(K::IntegerOutOfRange, {}));
}

template <class T>
std::expected<T, TryFromNumberError> Number::to_signed() const {
  using K = TryFromNumberError::Kind;
  switch (kind_) {
    case Kind::PosInt:
      // For example, T = int8_t with u_ = 128 exceeds 127 and is refused.
      if (u_ > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(TryFromNumberError(K::IntegerOutOfRange, {}));
      return static_cast<T>(u_);
    case Kind::NegInt:
      // Both bounds matter because a NegInt can hold any i64.
      if (i_ < std::numeric_limits<T>::min() || i_ > std::numeric_limits<T>::max())
        return std::unexpected(TryFromNumberError(K::IntegerOutOfRange, {}));
      return static_cast<T>(i_);
    case Kind::Float:
      return std::unexpected(TryFromNumberError(K::FloatToInteger, f_));
  }
  return std::unexpected(TryFromNumberError(K::IntegerOutOfRange, {}));
}

// The clamping keeps the cast defined, since casting an out-of-range double to an integer type is
// undefined. For uint8_t: 3.0 gives 3. 3.5 truncates to 3, which differs from the input, so it is
// refused. 300.0 clamps to 255 and is refused.
template <class T>
std::expected<T, TryFromNumberError> Number::lossless_from_float() const {
  // Saturating conversion, then a check that it gives the value back.
  T converted;
  // NaN equals nothing, so the check below refuses it.
  if (std::isnan(f_)) {
    converted = 0;
  } else if (f_ <= static_cast<double>(std::numeric_limits<T>::min())) {
    converted = std::numeric_limits<T>::min();
  } else if (f_ >= static_cast<double>(std::numeric_limits<T>::max())) {
    converted = std::numeric_limits<T>::max();
  } else {
    converted = static_cast<T>(f_);
  }
  // -0.0 becomes 0 and compares equal, so it is accepted as 0.
  if (static_cast<double>(converted) == f_) return converted;
  return std::unexpected(TryFromNumberError(TryFromNumberError::Kind::FloatToInteger, f_));
}

// A Float is refused even when it holds a whole number; to_i64 behaves the same way.
std::expected<std::uint64_t, TryFromNumberError> Number::to_u64() const {
  return to_unsigned<std::uint64_t>();
}
std::expected<std::uint32_t, TryFromNumberError> Number::to_u32() const {
  if (kind_ == Kind::Float) return lossless_from_float<std::uint32_t>();
  return to_unsigned<std::uint32_t>();
}
std::expected<std::uint16_t, TryFromNumberError> Number::to_u16() const {
  if (kind_ == Kind::Float) return lossless_from_float<std::uint16_t>();
  return to_unsigned<std::uint16_t>();
}
std::expected<std::uint8_t, TryFromNumberError> Number::to_u8() const {
  if (kind_ == Kind::Float) return lossless_from_float<std::uint8_t>();
  return to_unsigned<std::uint8_t>();
}
std::expected<std::int64_t, TryFromNumberError> Number::to_i64() const {
  return to_signed<std::int64_t>();
}
std::expected<std::int32_t, TryFromNumberError> Number::to_i32() const {
  if (kind_ == Kind::Float) return lossless_from_float<std::int32_t>();
  return to_signed<std::int32_t>();
}
std::expected<std::int16_t, TryFromNumberError> Number::to_i16() const {
  if (kind_ == Kind::Float) return lossless_from_float<std::int16_t>();
  return to_signed<std::int16_t>();
}
std::expected<std::int8_t, TryFromNumberError> Number::to_i8() const {
  if (kind_ == Kind::Float) return lossless_from_float<std::int8_t>();
  return to_signed<std::int8_t>();
}

// Also returns nullptr for a null or non-Object config; a non-null result points into config. The
// name is copied because Object's map has no transparent comparator.
const Document* endpoint_config_field(const Document* config, std::string_view name) {
  if (config == nullptr) return nullptr;
  const Document::Object* o = config->as_object();
  if (o == nullptr) return nullptr;
  auto it = o->find(std::string(name));
  return it == o->end() ? nullptr : &it->second;
}

// 2^53 itself is accepted and 2^53 + 1 is refused; negative integers have the same bound.
std::expected<double, TryFromNumberError> Number::to_f64() const {
  using K = TryFromNumberError::Kind;
  switch (kind_) {
    case Kind::PosInt:
      if (u_ > kF64Exact) return std::unexpected(TryFromNumberError(K::UnsignedToFloatLoss, u_));
      return static_cast<double>(u_);
    case Kind::NegInt:
      if (i_ < -static_cast<std::int64_t>(kF64Exact))
        return std::unexpected(TryFromNumberError(K::SignedToFloatLoss, i_));
      return static_cast<double>(i_);
    case Kind::Float:
      return f_;
  }
  return f_;
}

// Integers within ±2^24 pass, but a stored double is always refused, even 1.5, which float can
// hold exactly.
std::expected<float, TryFromNumberError> Number::to_f32() const {
  using K = TryFromNumberError::Kind;
  switch (kind_) {
    case Kind::PosInt:
      if (u_ > kF32Exact) return std::unexpected(TryFromNumberError(K::UnsignedToFloatLoss, u_));
      return static_cast<float>(u_);
    case Kind::NegInt:
      if (i_ < -static_cast<std::int64_t>(kF32Exact))
        return std::unexpected(TryFromNumberError(K::SignedToFloatLoss, i_));
      return static_cast<float>(i_);
    case Kind::Float:
      return std::unexpected(TryFromNumberError(K::DoubleToSingleLoss, f_));
  }
  return std::unexpected(TryFromNumberError(K::DoubleToSingleLoss, f_));
}

// Large integers round, for example 2^53 + 1 becomes 2^53.
double Number::to_f64_lossy() const {
  switch (kind_) {
    case Kind::PosInt:
      return static_cast<double>(u_);
    case Kind::NegInt:
      return static_cast<double>(i_);
    case Kind::Float:
      return f_;
  }
  return f_;
}

// Prints only the field that matches the number's kind.
void debug_fmt(DebugFormatter& f, const Number& n) {
  switch (n.kind()) {
    case Number::Kind::PosInt:
      DebugTuple(f, "PosInt").field(n.pos_int_value()).finish();
      return;
    case Number::Kind::NegInt:
      DebugTuple(f, "NegInt").field(n.neg_int_value()).finish();
      return;
    case Number::Kind::Float:
      DebugTuple(f, "Float").field(n.float_value()).finish();
      return;
  }
}

// Null is the one alternative left, and it prints bare, without a tuple.
void debug_fmt(DebugFormatter& f, const Document& d) {
  if (const auto* o = d.as_object()) {
    DebugTuple(f, "Object").field(*o).finish();
  } else if (const auto* a = d.as_array()) {
    DebugTuple(f, "Array").field(*a).finish();
  } else if (const auto* n = d.as_number()) {
    DebugTuple(f, "Number").field(*n).finish();
  } else if (const auto* s = d.as_string()) {
    DebugTuple(f, "String").field(*s).finish();
  } else if (const auto* b = d.as_bool()) {
    DebugTuple(f, "Bool").field(*b).finish();
  } else {
    f.write("Null");
  }
}

}  // namespace forgel
