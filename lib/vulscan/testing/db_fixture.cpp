/*
 * Writes a small vulnerability database for tests and supplies timestamps relative to now. Rows go
 * through one DbWriter: affected packages and one CPE row say which versions are hit, and
 * vulnerability records hold the metadata. The two kinds belong together by advisory id and
 * namespace, so both must be spelled the same in each. Any failed step throws std::runtime_error,
 * which fails the calling test at once instead of leaving it with a partial database.
 */
#include "testing/db_fixture.h"

#include <ctime>
#include <stdexcept>

namespace zx::vulscan::testing {

// Zero gives the current time and a negative count a time in the future.
std::string HoursAgo(int hours_ago) {
  // The cast makes the multiplication happen in time_t and not in int.
  std::time_t t = std::time(nullptr) - std::time_t(hours_ago) * 3600;
  std::tm tm{};
  // The text ends in a literal Z, so the broken-down time must be UTC; local time would shift it
  // by the zone's offset.
  gmtime_r(&t, &tm);
  // The result has 20 characters, as in 2024-05-01T00:00:00Z, and fits with its terminator.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The built text is passed to the writer as it is, so a test can make a fresh or an old database
// by giving it a result of HoursAgo.
void WriteFixtureDatabase(const std::string& path, const std::string& built) {
  auto w = DbWriter::Create(path);
  if (!w) throw std::runtime_error(w.error().what());
  DbWriter& db = **w;
  // Shared by the package rows and the vulnerability records below, so that the namespaces of a
  // pair cannot drift apart.
  const std::string deb = "debian:distro:debian:12", alp = "alpine:distro:alpine:3.19",
                    npm = "github:language:javascript", go = "go:cpe";
  auto vuln = [&](VulnerabilityRecord v) {
    if (!db.Add(v).ok()) throw std::runtime_error("fixture write failed");
  };
  auto pkg = [&](AffectedPackage a) {
    if (!db.Add(a).ok()) throw std::runtime_error("fixture write failed");
  };
  // Debian openssl: fixed, not fixed (lower-case "critical"), won't fix, and one without metadata.
  pkg({"deb",
       "debian:12",
       "openssl",
       deb,
       "CVE-2023-5678",
       "< 3.0.11-1~deb12u2",
       {"3.0.11-1~deb12u2"},
       "fixed",
       {}});
  // An empty constraint sets no version bound, and the empty list says that there is no fixed
  // version to offer.
  pkg({"deb", "debian:12", "openssl", deb, "CVE-2024-0727", "", {}, "not-fixed", {}});
  pkg({"deb", "debian:12", "openssl", deb, "CVE-2007-6755", "", {}, "wont-fix", {}});
  // This id gets no vulnerability record below, which makes it the finding without metadata.
  // Adding one would remove that case.
  pkg({"deb", "debian:12", "openssl", deb, "CVE-2099-9999", "", {"9.9"}, "unknown", {}});
  // Two CVSS entries on one record, 0 first and 7.5 second, so code that simply takes the first
  // entry gives a different score from code that takes the highest.
  vuln({"CVE-2023-5678",
        deb,
        "Medium",
        "Excessive time spent in DH checks.",
        "https://security-tracker.debian.org/tracker/CVE-2023-5678",
        {"https://www.openssl.org/news/secadv/20231106.txt"},
        {{"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:N/I:N/A:N", 0},
         {"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:N/I:N/A:H", 7.5}},
        {},
        {}});
  // The severity is in lower case on purpose, while the other records capitalise theirs; keep it
  // so.
  vuln({"CVE-2024-0727",
        deb,
        "critical",
        "PKCS12 NULL dereference.",
        "https://security-tracker.debian.org/tracker/CVE-2024-0727",
        {},
        {},
        {},
        {}});
  vuln({"CVE-2007-6755",
        deb,
        "Low",
        "Dual_EC_DRBG.",
        "https://security-tracker.debian.org/tracker/CVE-2007-6755",
        {},
        {},
        {},
        {}});
  // Alpine busybox with two fixes.
  pkg({"apk",
       "alpine:3.19",
       "busybox",
       alp,
       "CVE-2023-42363",
       "< 1.36.1-r16 || >= 1.37.0-r0, < 1.37.0-r3",
       {"1.36.1-r16", "1.37.0-r3"},
       "fixed",
       {}});
  // The range of the row above has one branch for each fix: 1.36.1-r15 falls in the first, below
  // 1.36.1-r16, and 1.37.0-r2 in the second, below 1.37.0-r3.
  vuln({"CVE-2023-42363",
        alp,
        "Medium",
        "use-after-free in awk",
        "https://security.alpinelinux.org/vuln/CVE-2023-42363",
        {},
        {},
        {},
        {}});
  // npm lodash, with its CVE, KEV and EPSS.
  pkg({"npm",
       "",
       "lodash",
       npm,
       "GHSA-35jh-r3h4-6jhm",
       "< 4.17.21",
       {"4.17.21"},
       "fixed",
       {{"CVE-2021-23337", "nvd:cpe"}}});
  // The last two lists, empty in the other records, carry the KEV and EPSS data. The related CVE
  // is not here but in the package row above.
  vuln({"GHSA-35jh-r3h4-6jhm",
        npm,
        "High",
        "Command Injection in lodash",
        "https://github.com/advisories/GHSA-35jh-r3h4-6jhm",
        {"https://nvd.nist.gov/vuln/detail/CVE-2021-23337"},
        {{"CVSS:3.1/AV:N/AC:L/PR:H/UI:N/S:U/C:H/I:H/A:H", 7.2}},
        {{"2022-03-28"}},
        {{0.97, 0.99, "2024-05-01"}}});
  // The Go standard library, by CPE.
  if (!db.Add(AffectedCpe{"golang",
                          "go",
                          go,
                          "GO-2099-0001",
                          ">= 1.20.0, < 1.99.0",
                          {"1.99.0"},
                          "fixed",
                          {{"CVE-2099-0001", "nvd:cpe"}}})
           .ok())
    throw std::runtime_error("fixture write failed");
  // The namespace matches the CPE row above, whose range from 1.20.0 up to but not including
  // 1.99.0 contains a version such as 1.22.0.
  vuln({"GO-2099-0001",
        go,
        "Critical",
        "A test flaw of the standard library.",
        "https://pkg.go.dev/vuln/GO-2099-0001",
        {},
        {},
        {},
        {}});
  // Comes after the last Add, and its failure counts like a failed write.
  if (!db.Finish(built).ok()) throw std::runtime_error("fixture finish failed");
}

}  // namespace zx::vulscan::testing
