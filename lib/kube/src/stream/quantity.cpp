/*
 * Stores resource amounts as a signed 128-bit count of billionths (mantissa_) and parses, prints,
 * rescales, adds and compares them. Parse scans the text, combines digits and suffix into that
 * count, and also keeps the text itself in text_ when it would print unchanged at its own suffix.
 * String returns the kept text if there is one and otherwise builds a form from mantissa_ and
 * format_. For that reason Add, Sub and Neg clear text_ whenever they change the count.
 */
#include "zx/kube/quantity.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zx::kube {
namespace {

using i128 = __int128;

constexpr i128 kI128Max = static_cast<i128>(~static_cast<unsigned __int128>(0) >> 1);
constexpr i128 kI128Min = -kI128Max - 1;
constexpr int kNanoDigits = 9;
constexpr int kMaxDigits = 38;  // every 38-digit number fits in 128 signed bits

const char kFormatError[] =
    "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
const char kSuffixError[] = "unable to parse quantity's suffix";
const char kRangeError[] = "quantity is too large";

// n must lie in 0..38, since 10^39 exceeds a signed 128-bit integer; callers whose n can be larger
// compare it with kMaxDigits first.
i128 Pow10(int n) {
  i128 r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

bool MulOverflow(i128 a, i128 b, i128* out) { return __builtin_mul_overflow(a, b, out); }

// Overflow needs two operands of the same sign, so the sign of b alone tells which end to clamp
// to.
i128 SaturatingAdd(i128 a, i128 b) {
  i128 r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI128Max : kI128Min;
  return r;
}

// Divides a non-negative value by 10^n, rounding a non-zero remainder up.
i128 DivPow10Up(i128 v, int n) {
  // 10^39 exceeds what v can hold, so the quotient is below one and a non-zero v rounds up to 1.
  if (n > kMaxDigits) return v == 0 ? 0 : 1;
  i128 d = Pow10(n);
  i128 q = v / d;
  if (v % d != 0) ++q;
  return q;
}

std::string I128ToString(i128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  // Negating the minimum would overflow, so one is added before the negation and one after it in
  // unsigned arithmetic: -5 becomes 4, then 5.
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : v;
  std::string out;
  while (u != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (neg) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

struct Suffix {
  int base;  // 10 or 2
  int exponent;
  QuantityFormat format;
};

// Exact matches come first, so a lone "E" means 10^18 while "E3" falls through to the exponent
// form and yields base 10, exponent 3.
bool InterpretSuffix(std::string_view s, Suffix* out) {
  static constexpr struct {
    std::string_view text;
    int base, exponent;
  } kTable[] = {{"", 10, 0},   {"n", 10, -9}, {"u", 10, -6}, {"m", 10, -3},
                {"k", 10, 3},  {"M", 10, 6},  {"G", 10, 9},  {"T", 10, 12},
                {"P", 10, 15}, {"E", 10, 18}, {"Ki", 2, 10}, {"Mi", 2, 20},
                {"Gi", 2, 30}, {"Ti", 2, 40}, {"Pi", 2, 50}, {"Ei", 2, 60}};
  for (const auto& e : kTable) {
    if (e.text == s) {
      *out = {e.base, e.exponent,
              e.base == 2 ? QuantityFormat::kBinarySI : QuantityFormat::kDecimalSI};
      return true;
    }
  }
  if (s.size() < 2 || (s[0] != 'e' && s[0] != 'E')) return false;
  std::string_view rest = s.substr(1);
  bool neg = false;
  if (rest[0] == '+' || rest[0] == '-') {
    neg = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // Nine digits at most keep v within an int; an empty rest means a sign without digits, as in
  // "e+".
  if (rest.empty() || rest.size() > 9) return false;
  int v = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = {10, neg ? -v : v, QuantityFormat::kDecimalExponent};
  return true;
}

bool IsSuffixChar(char c) {
  return std::string_view("eEinumkKMGTP").find(c) != std::string_view::npos;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Quantity::Quantity(int64_t value, int32_t scale, QuantityFormat format) : format_(format) {
  i128 v = value;
  // The stored count is value x 10^(scale + 9): 5 at scale -3 has shift 6 and becomes 5000000
  // billionths, or 5m.
  int shift = scale + kNanoDigits;
  if (shift >= 0) {
    i128 r;
    if (shift > kMaxDigits || MulOverflow(v, Pow10(shift), &r)) {
      r = v > 0 ? kI128Max : kI128Min;
    }
    mantissa_ = r;
  } else {
    bool neg = v < 0;
    // Rounding the magnitude and then restoring the sign moves the result away from zero: -15 at
    // scale -10 has shift -1 and becomes -2.
    i128 m = DivPow10Up(neg ? -v : v, -shift);
    mantissa_ = neg ? -m : m;
  }
}

Result<Quantity> Quantity::Parse(std::string_view str) {
  size_t pos = 0, end = str.size();
  bool negative = false;
  if (pos < end && (str[pos] == '+' || str[pos] == '-')) {
    negative = str[pos] == '-';
    ++pos;
  }
  size_t num_start = pos;
  while (pos < end && IsDigit(str[pos])) ++pos;
  std::string_view num = str.substr(num_start, pos - num_start);
  std::string_view denom;
  if (pos < end && str[pos] == '.') {
    ++pos;
    size_t d = pos;
    while (pos < end && IsDigit(str[pos])) ++pos;
    denom = str.substr(d, pos - d);
  }
  // Both ".5" and "5." have digits on one side and pass; a lone "." or sign has none.
  if (num.empty() && denom.empty()) return Error(kFormatError);
  size_t suffix_start = pos;
  while (pos < end && IsSuffixChar(str[pos])) ++pos;
  if (pos < end && (str[pos] == '+' || str[pos] == '-')) ++pos;
  while (pos < end && IsDigit(str[pos])) ++pos;
  if (pos != end) return Error(kFormatError);
  Suffix suffix;
  if (!InterpretSuffix(str.substr(suffix_start), &suffix)) return Error(kSuffixError);

  // The digits of num and denom as one integer D; the value is D x 10^-len(denom) x base^exp.
  std::string digits(num);
  digits.append(denom);
  // Leading zeros are removed so that size() counts significant digits against the 38-digit limit;
  // an all-zero number becomes empty and leaves nano at 0.
  size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? std::string() : digits.substr(first);
  int frac = static_cast<int>(denom.size());
  i128 nano = 0;
  if (!digits.empty()) {
    if (suffix.base == 10) {
      // nano = D x 10^(exp - frac + 9); drop digits past what 128 bits hold when they would be
      // divided away anyway, remembering whether any of them was non-zero.
      long shift = static_cast<long>(suffix.exponent) - frac + kNanoDigits;
      bool sticky = false;
      while (digits.size() > kMaxDigits && shift < 0) {
        sticky |= digits.back() != '0';
        digits.pop_back();
        ++shift;
      }
      if (digits.size() > kMaxDigits) return Error(kRangeError);
      i128 d = 0;
      for (char c : digits) d = d * 10 + (c - '0');
      if (shift >= 0) {
        // D is at least 1 here, so a shift past 38 cannot fit; testing that first also keeps Pow10
        // within its range.
        if (shift > kMaxDigits || MulOverflow(d, Pow10(static_cast<int>(shift)), &nano)) {
          return Error(kRangeError);
        }
      } else {
        nano = -shift > kMaxDigits ? 1 : DivPow10Up(d, static_cast<int>(-shift));
        // When d divides evenly, DivPow10Up added nothing, so a non-zero digit dropped earlier
        // still has to round the result up.
        if (sticky && -shift <= kMaxDigits && d % Pow10(static_cast<int>(-shift)) == 0) ++nano;
        if (nano == 0) nano = 1;
      }
    } else {
      if (digits.size() > kMaxDigits) return Error(kRangeError);
      i128 d = 0;
      for (char c : digits) d = d * 10 + (c - '0');
      i128 scaled;
      // The power of two is applied before the fraction is divided out, so rounding comes last:
      // "1.5Ki" gives 15 x 1024 = 15360, then x 10^8, or 1536 units.
      if (MulOverflow(d, static_cast<i128>(1) << suffix.exponent, &scaled))
        return Error(kRangeError);
      int shift = kNanoDigits - frac;
      if (shift >= 0) {
        if (MulOverflow(scaled, Pow10(shift), &nano)) return Error(kRangeError);
      } else {
        nano = DivPow10Up(scaled, -shift);
      }
    }
  }
  QuantityFormat format = suffix.format;
  if (format == QuantityFormat::kBinarySI) {
    // Binary quantities are capped at the largest int64, and those below one print as decimal.
    const i128 cap = static_cast<i128>(std::numeric_limits<int64_t>::max()) * Pow10(kNanoDigits);
    // "8Ei" is 2^63, one above the cap, and becomes 2^63 - 1.
    if (nano > cap) nano = cap;
    if (nano > 0 && nano < Pow10(kNanoDigits)) format = QuantityFormat::kDecimalSI;
  }
  Quantity q;
  q.mantissa_ = negative ? -nano : nano;
  q.format_ = format;
  // Texts that are integers at a suffix's own scale print as written, the way the API server
  // echoes them: no fraction digits to fold, no "000" to move into a larger suffix, no leading
  // zero left after the sign and the zeros in front are dropped.
  std::string_view int_part = num.substr(std::min(num.find_first_not_of('0'), num.size()));
  std::string shifted = std::string(int_part.empty() ? "0" : int_part);
  shifted.append(denom);
  if (suffix.base == 10) {
    int scale = suffix.exponent - frac;
    // Eighteen digits fit an int64, and a scale of -9 or more means no digit was rounded away, so
    // the text and mantissa_ agree.
    bool fits = shifted.size() <= 18 && scale >= -kNanoDigits;
    bool at_suffix_scale = ((scale % 3) + 3) % 3 == 0;
    // "1500m" is kept as written, while "1000m" ends in "000" and is left for String to print as
    // "1".
    if (fits && at_suffix_scale && shifted[0] != '0' &&
        !(shifted.size() >= 3 && shifted.compare(shifted.size() - 3, 3, "000") == 0)) {
      q.text_ = std::string(str);
    }
  } else if (frac == 0 &&
             15 - static_cast<int>(shifted.size()) - suffix.exponent * 3 / 10 - 1 >= 0) {
    // A count that is not a multiple of 8 is not a multiple of 1024 either, so no larger suffix
    // applies: "10Ki" is kept, "1024Ki" prints as "1Mi". The digit bound above keeps stoll in
    // range.
    if (std::stoll(shifted) % 8 != 0) q.text_ = std::string(str);
  }
  return q;
}

std::string Quantity::String() const {
  if (!text_.empty()) return text_;
  if (mantissa_ == 0) return "0";
  QuantityFormat format = format_;
  const i128 nano = Pow10(kNanoDigits);
  if (format == QuantityFormat::kBinarySI) {
    i128 limit = 1024 * nano;
    if ((mantissa_ > -limit && mantissa_ < limit) || mantissa_ % nano != 0) {
      format = QuantityFormat::kDecimalSI;
    } else {
      i128 v = mantissa_ / nano;
      int exponent = 0;
      // 1.5Gi divides twice and stops at 1536, giving "1536Mi"; the bound keeps exponent inside
      // kBin.
      while (exponent < 6 && v % 1024 == 0) {
        v /= 1024;
        ++exponent;
      }
      static constexpr const char* kBin[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
      return I128ToString(v) + kBin[exponent];
    }
  }
  i128 v = mantissa_;
  int exponent = -kNanoDigits;
  // Zero has returned above and would loop here forever. 1.5 is stored as 1500000000, which
  // reduces to v = 15 and exponent -1.
  while (v % 10 == 0) {
    v /= 10;
    ++exponent;
  }
  // Bring the exponent down to a multiple of three; v only grows back towards mantissa_.
  int r = ((exponent % 3) + 3) % 3;
  // Continuing with 15 and -1, r is 2, so v becomes 1500 and exponent -3, printed as "1500m".
  v *= Pow10(r);
  exponent -= r;
  if (format == QuantityFormat::kDecimalExponent) {
    return exponent == 0 ? I128ToString(v) : I128ToString(v) + "e" + std::to_string(exponent);
  }
  // "E" is the largest suffix, so 10^21 is written as "1000E".
  if (exponent > 18) {
    v *= Pow10(exponent - 18);
    exponent = 18;
  }
  static constexpr const char* kDec[] = {"n", "u", "m", "", "k", "M", "G", "T", "P", "E"};
  return I128ToString(v) + kDec[(exponent + 9) / 3];
}

// Gives the amount in units of 10^scale, rounded away from zero and clamped to int64: 1500m is 2
// at scale 0 and 1500 at scale -3.
int64_t Quantity::ScaledValue(int32_t scale) const {
  i128 v;
  int shift = scale + kNanoDigits;
  if (shift >= 0) {
    bool neg = mantissa_ < 0;
    unsigned __int128 mag = neg ? static_cast<unsigned __int128>(-(mantissa_ + 1)) + 1 : mantissa_;
    // A zero d stands for a divisor too large to represent, for which a non-zero magnitude rounds
    // up to 1.
    unsigned __int128 d = shift > kMaxDigits ? 0 : static_cast<unsigned __int128>(Pow10(shift));
    unsigned __int128 q = d == 0 ? (mag == 0 ? 0 : 1) : mag / d + (mag % d != 0 ? 1 : 0);
    if (q > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) {
      return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    v = neg ? -static_cast<i128>(q) : static_cast<i128>(q);
  } else if (shift < -kMaxDigits || MulOverflow(mantissa_, Pow10(-shift), &v)) {
    v = mantissa_ > 0 ? kI128Max : kI128Min;
  }
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

double Quantity::AsApproximateDouble() const { return static_cast<double>(mantissa_) / 1e9; }

Quantity& Quantity::Add(const Quantity& other) {
  text_.clear();
  // Tested before the sum changes mantissa_: a zero total takes over the other format, so 0 plus
  // 1Gi prints as "1Gi".
  if (mantissa_ == 0) format_ = other.format_;
  mantissa_ = SaturatingAdd(mantissa_, other.mantissa_);
  return *this;
}

Quantity& Quantity::Sub(const Quantity& other) {
  text_.clear();
  if (mantissa_ == 0) format_ = other.format_;
  i128 neg = other.mantissa_ == kI128Min ? kI128Max : -other.mantissa_;
  mantissa_ = SaturatingAdd(mantissa_, neg);
  return *this;
}

Quantity& Quantity::Neg() {
  text_.clear();
  mantissa_ = mantissa_ == kI128Min ? kI128Max : -mantissa_;
  return *this;
}

// Format and kept text play no part: 1000m equals 1, and 1Ki equals 1024.
int Quantity::Cmp(const Quantity& other) const {
  return mantissa_ < other.mantissa_ ? -1 : (mantissa_ > other.mantissa_ ? 1 : 0);
}

}  // namespace zx::kube
