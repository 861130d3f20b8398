/*
 * Turns times, durations, lists, errors and JSON values into text, and reads two forms back: an
 * RFC 3339 time and the tag of an image reference. The functions that print a time use
 * localtime_r, so their output follows the process's time zone; the two RFC 3339 writers take
 * their zone suffix from the shared Offset. JSON is serialized first and escaped afterwards.
 * Nothing is kept between calls, and only ProcessLog writes anything out.
 */
#include "pkg/utils/text_forms.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "zx/base/write_all.h"

namespace zephranox::utils {

std::string ErrorText(const zx::Error& err) { return err.what(); }

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string ProcessLogLine(std::string_view message, std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void ProcessLog(std::string_view message) {
  const std::string line = ProcessLogLine(message, std::time(nullptr));
  zx::WriteAll(STDERR_FILENO, line);
}

// Expects serialized JSON: there these characters occur only inside strings, where the escape
// stands for the same character, so the parsed value does not change.
std::string EscapeJsonHtml(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 16);
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string JsonText(const boost::json::value& v) {
  return EscapeJsonHtml(boost::json::serialize(v));
}

namespace {

std::string Offset(const std::tm& tm) {
  long off = tm.tm_gmtoff;
  if (off == 0) return "Z";
  char buf[48];
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return buf;
}

}  // namespace

std::string Rfc3339(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf + Offset(tm);
}

std::string Rfc3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  // duration_cast cuts towards zero, so a time before 1970 can leave a negative rest: -1.5 s gives
  // -1 and -500000000, turned here into -2 and 500000000.
  if (nanos < 0) {
    secs -= seconds(1);
    nanos += 1000000000;
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    char frac[16];
    // Nine digits keep the leading zeros: 50 ms is .050000000, then .05. The rest is not zero, so
    // the trimming stops at a digit before it reaches the dot.
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + Offset(tm);
}

}  // namespace zephranox::utils

namespace zephranox::utils {

std::string TimeText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto whole = floor<seconds>(t);
  const long long nanos = duration_cast<nanoseconds>(t - whole).count();
  const std::time_t tt = system_clock::to_time_t(whole);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[40];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long off = tm.tm_gmtoff;
  char zone[64];
  std::snprintf(zone, sizeof zone, " %c%02ld%02ld %s", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60, tm.tm_zone ? tm.tm_zone : "");
  return out + zone;
}

std::string AgeText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Rounded half away from zero, as a whole number of seconds.
  long long ns = d.count();
  const bool negative = ns < 0;
  // Negating in unsigned arithmetic also works for the smallest long long, whose positive
  // counterpart does not fit the signed type.
  unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(ns) : ns;
  unsigned long long secs = (u + 500000000ULL) / 1000000000ULL;
  // Checked after rounding, so -0.4 s gives "0s" without a sign.
  if (secs == 0) return "0s";
  std::string out = negative ? "-" : "";
  const unsigned long long h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  if (h > 0) out += std::to_string(h) + "h";
  // Zero minutes are printed once there are hours: 3605 seconds give 1h0m5s.
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s) + "s";
  return out;
}

std::optional<std::chrono::system_clock::time_point> ParseRfc3339Time(std::string_view text) {
  using namespace std::chrono;
  const std::string s(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
  // %n is not counted among the six results and is set only when the text matched up to it; used
  // then tells where to go on.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%*1[Tt ]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec,
                  &used) < 6 ||
      used <= 0)
    return std::nullopt;
  std::size_t i = static_cast<std::size_t>(used);
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    long long scale = 100000000;
    ++i;
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
      // The first digit counts tenths: .25 gives 200000000 + 50000000. From the tenth digit on
      // scale is 0, so further digits are read but add nothing.
      nanos += (s[i] - '0') * scale;
      scale /= 10;
    }
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = 0, om = 0, n2 = 0;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d%n", &oh, &om, &n2) < 2) return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 1 + static_cast<std::size_t>(n2);
  } else {
    return std::nullopt;
  }
  if (i != s.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC; taking off the offset then gives the instant: 12:00 at +02:00
  // becomes 10:00 UTC.
  const std::time_t t = timegm(&tm);
  return system_clock::from_time_t(t - offset) +
         duration_cast<system_clock::duration>(nanoseconds(nanos));
}

std::string ImageTag(const std::string& image) {
  // A digest has a colon of its own, so it is cut off first; without '@', find returns npos and
  // the whole text is kept.
  const std::string ref = image.substr(0, image.find('@'));
  const size_t slash = ref.rfind('/');
  const size_t colon = ref.rfind(':');
  // A last colon before the last slash belongs to a registry port: host:5000/app has no tag,
  // host:5000/app:1.2 has 1.2.
  if (colon == std::string::npos || (slash != std::string::npos && colon < slash)) return "";
  return ref.substr(colon + 1);
}

}  // namespace zephranox::utils
