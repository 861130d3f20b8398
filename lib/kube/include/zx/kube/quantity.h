#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zx/base/result.h"

namespace zx::kube {

// How a quantity prints: "1500m" and "2k" (DecimalSI), "1Gi" (BinarySI), "2e3" (DecimalExponent).
enum class QuantityFormat { kDecimalSI, kBinarySI, kDecimalExponent };

// A resource quantity ("100m", "1Gi", "1.5", "2e3"): an exact decimal number with at most nine
// fractional digits (finer values round up, away from zero, to the next nano unit) and the format
// it was written in. Values are held exactly in 128 bits; larger ones are refused when parsed.
class Quantity {
 public:
  Quantity() = default;
  // value x 10^scale, printed in `format`.
  Quantity(int64_t value, int32_t scale, QuantityFormat format);
  static Quantity FromInt(int64_t value, QuantityFormat format = QuantityFormat::kDecimalSI) {
    return Quantity(value, 0, format);
  }
  static Quantity FromMilli(int64_t milli, QuantityFormat format = QuantityFormat::kDecimalSI) {
    return Quantity(milli, -3, format);
  }

  static Result<Quantity> Parse(std::string_view text);

  // The text the API server gives back for this quantity: the canonical form ("1000" reads
  // "1k", "1.5Gi" reads "1536Mi", "0.1" reads "100m"), except that a parsed text already in
  // integer form with nothing to fold into a suffix is kept as written ("+1", "01", "1E3").
  std::string String() const;
  QuantityFormat format() const { return format_; }

  bool IsZero() const { return mantissa_ == 0; }
  int Sign() const { return mantissa_ > 0 ? 1 : (mantissa_ < 0 ? -1 : 0); }

  // The value rounded up, away from zero, to a whole number, and in thousandths. Both saturate
  // at the int64 limits.
  int64_t Value() const { return ScaledValue(0); }
  int64_t MilliValue() const { return ScaledValue(-3); }
  // The value in units of 10^scale, rounded up away from zero and saturated.
  int64_t ScaledValue(int32_t scale) const;
  double AsApproximateDouble() const;

  // Arithmetic keeps this quantity's format, except that a zero takes the other's format.
  // The value saturates rather than wraps when it leaves the 128-bit range.
  Quantity& Add(const Quantity& other);
  Quantity& Sub(const Quantity& other);
  Quantity& Neg();
  // -1, 0 or 1.
  int Cmp(const Quantity& other) const;

  friend bool operator==(const Quantity& a, const Quantity& b) { return a.Cmp(b) == 0; }
  friend bool operator<(const Quantity& a, const Quantity& b) { return a.Cmp(b) < 0; }

 private:
  // The value is mantissa_ x 10^-9: every quantity is a whole number of nano units.
  __int128 mantissa_ = 0;
  // The parsed text when String() keeps it; cleared by arithmetic.
  std::string text_;
  QuantityFormat format_ = QuantityFormat::kDecimalSI;
};

}  // namespace zx::kube
