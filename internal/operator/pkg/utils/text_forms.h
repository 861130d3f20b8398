#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "zx/base/result.h"

// The text forms that the service's outputs show, kept in one place so that call sites agree.
namespace zephranox::utils {

// The "%v" form of an error: its whole chain, "step: cause: cause".
std::string ErrorText(const zx::Error& err);

// A list printed as its elements separated by single spaces inside square brackets: "[a b]".
std::string ListText(const std::vector<std::string>& items);

// The plain-text process logger: "year/month/day hour:minute:second <message>" in local time,
// one write to standard error.
std::string ProcessLogLine(std::string_view message, std::time_t now);
void ProcessLog(std::string_view message);

// Compact JSON as the service's replies and messages show it: inside strings "<", ">" and "&"
// are written as \u003c, \u003e and \u0026, and U+2028, U+2029 as \u2028, \u2029.
std::string JsonText(const boost::json::value& v);
// The same escaping applied to an already serialised JSON text.
std::string EscapeJsonHtml(std::string_view json);

// RFC 3339 in local time with whole seconds and the zone offset ("Z" when it is zero).
std::string Rfc3339(std::time_t t);
// RFC 3339 in local time with nanoseconds, trailing zeros of the fraction removed (no fraction
// when it is zero), zone "Z" when the offset is zero.
std::string Rfc3339Nano(std::chrono::system_clock::time_point t);

// A moment in local time as the graphs show it: "2024-05-01 14:03:07 +0200 CEST", with a
// fraction of the second only when it is not zero (trailing zeros dropped).
std::string TimeText(std::chrono::system_clock::time_point t);
// The zero time (no time at all) in that form.
inline constexpr const char* kZeroTimeText = "0001-01-01 00:00:00 +0000 UTC";
// A span rounded to whole seconds: hours from one hour on, minutes from one minute on, seconds
// always, inner zeros kept ("26h0m9s", "4m5s", "0s"); a negative span has a leading "-".
std::string AgeText(std::chrono::nanoseconds d);
// An RFC 3339 time ("2024-05-01T10:00:00Z", "...T12:00:00.5+02:00"); none when unreadable.
std::optional<std::chrono::system_clock::time_point> ParseRfc3339Time(std::string_view text);

// The tag of an image reference: the text after the last ":" of its name part, so that a
// registry port is not taken for a tag and a digest ("@sha256:...") is not one either; empty
// when the reference has no tag.
std::string ImageTag(const std::string& image);

}  // namespace zephranox::utils
