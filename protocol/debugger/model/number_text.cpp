/*
 * Turns register values into display text and turns the text of a value to write back into a
 * number. Floats and doubles are printed with growing precision until the text reads back
 * unchanged. Integers of up to 64 bits go through a 128-bit MPFR number, so the common decimal
 * scalings come out exact. For writing, a BigDecimal is parsed, divided by the scaling and only
 * then rounded to the register type, so rounding to that width happens once, at the end.
 */
#include "number_text.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
// mpfr.h declares its intmax_t functions only after <stdint.h>.
#include <mpfr.h>

#include <cmath>
#include <string>

namespace regscope::model {

namespace {

// Lays out significant `digits` (no trailing zeros, at least one digit) with decimal exponent
// `exp` (value = 0.d1d2... * 10^(exp+1)) in the shortest-form layout.
std::string layout(bool negative, const std::string& digits, int exp) {
  std::string out = negative ? "-" : "";
  // Digits 15 give 1.5e+06 with exponent 6, 150 with exponent 2 and 0.0015 with exponent -3.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    char e[16];
    snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out + e;
  }
  if (exp < 0) return out + "0." + std::string(size_t(-exp - 1), '0') + digits;
  const size_t int_digits = size_t(exp) + 1;
  if (digits.size() <= int_digits)
    return out + digits + std::string(int_digits - digits.size(), '0');
  return out + digits.substr(0, int_digits) + "." + digits.substr(int_digits);
}

// `printed` is "%.Ne" output: [-]d[.ddd]e[+-]xx.
std::string from_e_form(const char* printed) {
  const char* p = printed;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  std::string digits;
  for (; *p && *p != 'e'; ++p)
    if (*p != '.') digits += *p;
  const int exp = *p == 'e' ? atoi(p + 1) : 0;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return layout(negative, digits, exp);
}

template <typename T>
std::string shortest(T v, int max_digits, T (*read)(const char*, char**)) {
  // NaN never equals itself, so the read-back search below could not end early on it; infinities
  // print without digits or an exponent for from_e_form to split.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // 0.1f stops at one digit, because 1e-01 read as a float is the same value. If no shorter text
  // matches, the buffer keeps 9 or 17 digits, which identify every finite float or double.
  for (int p = 1; p <= max_digits; ++p) {
    snprintf(buf, sizeof buf, "%.*e", p - 1, double(v));
    if (read(buf, nullptr) == v) break;
  }
  return from_e_form(buf);
}

float read_float(const char* s, char** end) { return strtof(s, end); }
double read_double(const char* s, char** end) { return strtod(s, end); }

// Owns one MPFR number of the model's precision.
struct Big {
  Big() { mpfr_init2(v, kPrecisionBits); }
  ~Big() { mpfr_clear(v); }
  // A copied mpfr_t would share its mantissa memory, and both destructors would free it.
  Big(const Big&) = delete;
  Big& operator=(const Big&) = delete;
  mpfr_t v;
};

std::string print(const char* fmt, const mpfr_t x, int decimals = -1) {
  char* out = nullptr;
  // A format with a star takes the number of decimals before the MPFR value, so `decimals` must be
  // given exactly when `fmt` has a star.
  const int n = decimals >= 0 ? mpfr_asprintf(&out, fmt, decimals, x) : mpfr_asprintf(&out, fmt, x);
  if (n < 0 || !out) return std::string();
  std::string s(out, size_t(n));
  mpfr_free_str(out);
  return s;
}

// The significant-digit form: C's %g with 18 digits keeps exactly the layout wanted (trailing
// zeros dropped, exponent form below -4 or from 18 on, at least two exponent digits).
std::string significant18(const mpfr_t x) {
  // This also drops the sign of a negative zero, which the format would print as -0.
  if (mpfr_zero_p(x)) return "0";
  return print("%.18RNg", x);
}

// Overwrites `raw` with the scaled value. The table scalings are matched as exact doubles; a value
// that differs in the last bit takes the general path at the end.
std::string scaled(Big& raw, double scaling) {
  static const struct {
    double scaling;
    unsigned long divisor;
    int decimals;
  } kDivided[] = {{0.0001, 10000, 4}, {0.001, 1000, 3}, {0.01, 100, 2}, {0.1, 10, 1}};
  static const double kMultiplied[] = {1, 10, 100, 1000, 10000};

  if (scaling == 0) return significant18(raw.v);
  for (const auto& d : kDivided) {
    if (scaling == d.scaling) {
      // Dividing by the integer avoids the binary error of the double: 3 times 0.1 would show as
      // 0.300000000000000017 at 18 digits, while 3 / 10 prints 0.3. Trailing zeros stay, so 1200
      // at 0.01 gives 12.00.
      mpfr_div_ui(raw.v, raw.v, d.divisor, MPFR_RNDN);
      return print("%.*RNf", raw.v, d.decimals);
    }
  }
  for (double m : kMultiplied) {
    if (scaling == m) {
      // The largest product needs fewer than 80 bits, so it is exact in 128.
      mpfr_mul_ui(raw.v, raw.v, static_cast<unsigned long>(m), MPFR_RNDN);
      return print("%.0RNf", raw.v);
    }
  }
  mpfr_mul_d(raw.v, raw.v, scaling, MPFR_RNDN);
  if (mpfr_nan_p(raw.v)) return "NaN";
  if (mpfr_inf_p(raw.v)) return mpfr_sgn(raw.v) < 0 ? "-Inf" : "+Inf";
  return significant18(raw.v);
}

}  // namespace

struct BigDecimal::Impl {
  Big value;
};

BigDecimal::BigDecimal() : impl_(new Impl) { mpfr_set_zero(impl_->value.v, 1); }
// Defined here because the unique_ptr can delete Impl only where its type is complete.
BigDecimal::~BigDecimal() = default;

bool BigDecimal::Parse(const std::string& text, std::string& why) {
  // Checked by hand first: MPFR would also take "inf", "nan", "@inf@" and hexadecimal forms.
  size_t i = 0;
  const size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) {
    why = "number has no digits";
    return false;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) {
      why = "exponent has no digits";
      return false;
    }
  }
  if (i != n) {
    why = "invalid character at offset " + std::to_string(i);
    return false;
  }
  char* end = nullptr;
  // An exponent too large for MPFR passes the check above and becomes an infinity, which ToInteger
  // refuses.
  mpfr_strtofr(impl_->value.v, text.c_str(), &end, 10, MPFR_RNDN);
  if (!end || *end != '\0') {
    why = "invalid number";
    return false;
  }
  return true;
}

void BigDecimal::DivideBy(double divisor) {
  // The quotient may be slightly off: 12.3 / 0.1 is just under 123, because the double 0.1 is a
  // little above one tenth. ToInteger rounds it to 123, where truncation would give 122.
  mpfr_div_d(impl_->value.v, impl_->value.v, divisor, MPFR_RNDN);
}

std::string BigDecimal::Text() const {
  const mpfr_t& v = impl_->value.v;
  if (mpfr_nan_p(v)) return "NaN";
  if (mpfr_inf_p(v)) return mpfr_sgn(v) < 0 ? "-Inf" : "+Inf";
  return significant18(v);
}

float BigDecimal::ToFloat() const { return mpfr_get_flt(impl_->value.v, MPFR_RNDN); }
double BigDecimal::ToDouble() const { return mpfr_get_d(impl_->value.v, MPFR_RNDN); }

bool BigDecimal::ToInteger(int bits, bool is_signed, uint64_t& out) const {
  if (!mpfr_number_p(impl_->value.v)) return false;
  Big r;
  mpfr_round(r.v, impl_->value.v);  // Halves go away from zero.
  if (is_signed) {
    if (!mpfr_fits_intmax_p(r.v, MPFR_RNDN)) return false;
    const intmax_t x = mpfr_get_sj(r.v, MPFR_RNDN);
    if (bits < 64) {
      // For 16 bits the range is -32768 to 32767, tested after rounding: 32767.4 fits and 32767.5
      // does not. The 64-bit case is kept apart because its shifts would overflow.
      const intmax_t lo = -(intmax_t(1) << (bits - 1)), hi = (intmax_t(1) << (bits - 1)) - 1;
      if (x < lo || x > hi) return false;
    } else if (x < INT64_MIN || x > INT64_MAX) {
      return false;
    }
    // The sign fills all the upper bits, so -1 as int16 is stored as 64 one bits; the caller must
    // take only the low `bits`.
    out = uint64_t(x);
    return true;
  }
  // -0.4 rounds to zero and is accepted, while -0.5 rounds to -1 and is refused.
  if (mpfr_sgn(r.v) < 0 || !mpfr_fits_uintmax_p(r.v, MPFR_RNDN)) return false;
  const uintmax_t x = mpfr_get_uj(r.v, MPFR_RNDN);
  if (bits < 64 && x > ((uintmax_t(1) << bits) - 1)) return false;
  if (x > UINT64_MAX) return false;
  out = uint64_t(x);
  return true;
}

std::string ShortestText(float v) { return shortest<float>(v, 9, read_float); }
std::string ShortestText(double v) { return shortest<double>(v, 17, read_double); }

std::string ScaledIntegerText(int64_t raw, double scaling) {
  Big b;
  mpfr_set_sj(b.v, intmax_t(raw), MPFR_RNDN);
  return scaled(b, scaling);
}

std::string ScaledIntegerText(uint64_t raw, double scaling) {
  Big b;
  mpfr_set_uj(b.v, uintmax_t(raw), MPFR_RNDN);
  return scaled(b, scaling);
}

}  // namespace regscope::model
