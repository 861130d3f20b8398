#pragma once

#include <chrono>
#include <string>

#include "zx/vulscan/database.h"

// The tests' tiny database, written from a table: Debian openssl fixed, not fixed and won't
// fix; Alpine busybox with two fixes; an npm advisory with a related CVE, KEV and EPSS; the Go
// standard library by CPE; a finding without metadata; a lower-case "critical"; CVSS entries
// scored 0 and 7.5.
namespace zx::vulscan::testing {

// An RFC 3339 UTC text `hours_ago` before now.
std::string HoursAgo(int hours_ago);

// Writes the table into a new file at `path`, built at `built`.
void WriteFixtureDatabase(const std::string& path, const std::string& built);

}  // namespace zx::vulscan::testing
