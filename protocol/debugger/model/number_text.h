// Number texts of the property model: the display forms of register values and the strict
// reading of a value to write. Arbitrary precision is MPFR's, 128 bits of mantissa.
#ifndef REGSCOPE_MODEL_NUMBER_TEXT_H
#define REGSCOPE_MODEL_NUMBER_TEXT_H

#include <stdint.h>

#include <memory>
#include <string>

namespace regscope::model {

constexpr int kPrecisionBits = 128;

// Shortest text that reads back to the same value of that width; exponent form (1.5e+06,
// 1e-05) when the decimal exponent is below -4 or at least 6; "+Inf", "-Inf", "NaN".
std::string ShortestText(float v);
std::string ShortestText(double v);

// Display text of an integer register value under a scaling:
//  0                          the raw value, up to 18 significant digits
//  0.0001, 0.001, 0.01, 0.1   raw / 10^k with k decimals
//  1, 10, 100, 1000, 10000    raw * scaling, no decimals
//  anything else              raw * scaling, up to 18 significant digits
// Significant-digit forms drop trailing zeros and use the exponent form when the exponent is
// below -4 or at least 18.
std::string ScaledIntegerText(int64_t raw, double scaling);
std::string ScaledIntegerText(uint64_t raw, double scaling);

// A value to write, parsed with 128-bit precision.
class BigDecimal {
 public:
  BigDecimal();
  ~BigDecimal();
  BigDecimal(const BigDecimal&) = delete;
  BigDecimal& operator=(const BigDecimal&) = delete;

  // Accepts [+-]digits[.digits][e[+-]digits] (also ".5" and "5."); false with the reason.
  bool Parse(const std::string& text, std::string& why);
  // Division by zero gives an infinity (0 / 0 gives NaN), which no integer type holds.
  void DivideBy(double divisor);
  // Up to 18 significant digits, for logs.
  std::string Text() const;
  float ToFloat() const;
  double ToDouble() const;
  // Rounds half away from zero and stores the two's complement of the result in the low
  // `bits` bits of `out`; false when the result does not fit the type or is not finite.
  bool ToInteger(int bits, bool is_signed, uint64_t& out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace regscope::model

#endif
