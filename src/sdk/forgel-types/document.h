// Open-content documents and the numbers they hold, with conversions that refuse a value the
// target type cannot hold.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/error.h"

namespace forgel {

// The error of a refused Number conversion: a Kind naming the failure and the value that failed,
// kept for the message.
class TryFromNumberError final : public Error {
 public:
  enum class Kind : std::uint8_t {
    IntegerOutOfRange,
    UnsignedToFloatLoss,
    SignedToFloatLoss,
    DoubleToSingleLoss,
    FloatToInteger,
    NegativeToUnsigned,
  };
  // v is empty (monostate) for IntegerOutOfRange and otherwise holds the source value in its own
  // type. fmt_display reads it with std::get by kind, so the kind and the alternative must match.
  TryFromNumberError(Kind k, std::variant<std::monostate, std::uint64_t, std::int64_t, double> v)
      : kind_(k), value_(v) {}
  Kind kind() const { return kind_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;

 private:
  Kind kind_;
  std::variant<std::monostate, std::uint64_t, std::int64_t, double> value_;
};

// A number that records whether it is a non-negative integer, a negative integer or a double. Only
// the field of its kind is meaningful; the factories set the other two to zero.
class Number {
 public:
  enum class Kind : std::uint8_t { PosInt, NegInt, Float };
  static Number pos_int(std::uint64_t v) { return Number(Kind::PosInt, v, 0, 0); }
  static Number neg_int(std::int64_t v) { return Number(Kind::NegInt, 0, v, 0); }
  static Number from_f64(double v) { return Number(Kind::Float, 0, 0, v); }
  // PosInt for non-negative values, NegInt otherwise.
  static Number from_i64(std::int64_t v) {
    return v >= 0 ? pos_int(static_cast<std::uint64_t>(v)) : neg_int(v);
  }

  Kind kind() const { return kind_; }
  std::uint64_t pos_int_value() const { return u_; }
  std::int64_t neg_int_value() const { return i_; }
  double float_value() const { return f_; }

  std::expected<std::uint64_t, TryFromNumberError> to_u64() const;
  std::expected<std::uint32_t, TryFromNumberError> to_u32() const;
  std::expected<std::uint16_t, TryFromNumberError> to_u16() const;
  std::expected<std::uint8_t, TryFromNumberError> to_u8() const;
  std::expected<std::int64_t, TryFromNumberError> to_i64() const;
  std::expected<std::int32_t, TryFromNumberError> to_i32() const;
  std::expected<std::int16_t, TryFromNumberError> to_i16() const;
  std::expected<std::int8_t, TryFromNumberError> to_i8() const;
  std::expected<double, TryFromNumberError> to_f64() const;
  std::expected<float, TryFromNumberError> to_f32() const;
  double to_f64_lossy() const;

  // Compares all four fields. Because unused fields are zeroed, PosInt(5) equals from_i64(5),
  // while PosInt(1) and from_f64(1.0) differ by kind. A NaN float never equals itself.
  friend bool operator==(const Number&, const Number&) = default;

 private:
  // Private, so every Number comes from a factory, which keeps the unused fields at zero.
  Number(Kind k, std::uint64_t u, std::int64_t i, double f) : kind_(k), u_(u), i_(i), f_(f) {}
  template <class T>
  std::expected<T, TryFromNumberError> to_unsigned() const;
  template <class T>
  std::expected<T, TryFromNumberError> to_signed() const;
  // 32-bit and smaller targets accept a float that converts without loss.
  template <class T>
  std::expected<T, TryFromNumberError> lossless_from_float() const;

  Kind kind_;
  std::uint64_t u_;
  std::int64_t i_;
  double f_;
};

// PosInt(5), NegInt(-5), Float(1.5)
void debug_fmt(DebugFormatter& f, const Number& n);

// An open-content value: null, bool, string, Number, array or string-keyed object, nesting freely.
// A default Document is Null.
class Document {
 public:
  using Object = std::map<std::string, Document>;
  using Array = std::vector<Document>;
  struct Null {
    friend bool operator==(Null, Null) { return true; }
  };

  Document() : v_(Null{}) {}
  Document(Object o) : v_(std::move(o)) {}              // NOLINT
  Document(Array a) : v_(std::move(a)) {}               // NOLINT
  Document(Number n) : v_(n) {}                         // NOLINT
  Document(std::string s) : v_(std::move(s)) {}         // NOLINT
  Document(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  // Without this overload, a string literal would convert to bool, a standard conversion that wins
  // over the user-defined one to std::string.
  Document(const char* s) : v_(std::string(s)) {}       // NOLINT
  Document(bool b) : v_(b) {}                           // NOLINT
  Document(Null) : v_(Null{}) {}                        // NOLINT

  bool is_null() const { return std::holds_alternative<Null>(v_); }
  // Each accessor returns nullptr unless the document holds that alternative; a non-null result
  // points into this document.
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Number* as_number() const { return std::get_if<Number>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const bool* as_bool() const { return std::get_if<bool>(&v_); }

  // A deep comparison through the variant; documents holding different alternatives are unequal.
  friend bool operator==(const Document&, const Document&) = default;

 private:
  std::variant<Object, Array, Number, std::string, bool, Null> v_;
};

// Object({...}), Array([...]), Number(PosInt(5)), String("s"), Bool(true), Null
void debug_fmt(DebugFormatter& f, const Document& d);

// A property of the auth-scheme configuration of a resolved endpoint (an Object document, or
// none): the named member, or nothing when it or the configuration is absent.
const Document* endpoint_config_field(const Document* config, std::string_view name);

}  // namespace forgel
