// The image scan's two costs against the tools that do the same work:
//   1. pull + squash + catalogue of a Debian image (the first 300 entries of this machine's
//      dpkg status, plus 200 MiB of other files) from docker-registry over TLS, beside
//      `tar -tzf` over the same layer blobs plus `dpkg-query --admindir` on the same status;
//      and the peak memory growth of our pull;
//   2. matching those 300 packages against 100,000 affected rows, beside the sqlite3 shell's
//      time for the same 300 indexed lookups.
// Targets: at most 2x on each time, at most 64 MiB of memory growth. Prints figures only.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/db_fixture.h"
#include "testing/registry_fixture.h"
#include "zx/base/subprocess.h"
#include "zx/bench/memory.h"
#include "zx/testing/test_ca.h"
#include "zx/vulscan/catalog.h"
#include "zx/vulscan/match.h"
#include "zx/vulscan/registry.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Writing 5 to clear_refs makes Linux lower the process's peak resident size to its current one.
// Without it the peak would still include the memory used to build the image or by an earlier
// round.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Gives the current resident size, the baseline that is subtracted from the peak, or 0 if the
// VmRSS line is not found.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Ends the whole program with status 1 when the shell cannot be run or returns non-zero, so
// callers use the result without a check. The error text is the command's stderr in the second
// case and the launch error in the first. Output is capped at 1 GiB.
std::string Sh(const std::string& cmd) {
  auto r = zx::Subprocess({"/bin/sh", "-c", cmd}).OutputCap(size_t(1) << 30).Run();
  if (!r || r->status.code != 0) {
    std::fprintf(stderr, "failed: %s\n%s\n", cmd.c_str(),
                 r ? r->err.c_str() : r.error().what().c_str());
    std::exit(1);
  }
  return r->out;
}

// Moves past n blank-line separators and cuts there, keeping the last separator: "a\n\nb\n\nc"
// with n = 2 gives "a\n\nb\n\n". If the text has fewer separators, it is returned whole.
std::string FirstParagraphs(const std::string& text, int n) {
  size_t at = 0;
  for (int i = 0; i < n && at != std::string::npos; ++i) {
    at = text.find("\n\n", at);
    if (at != std::string::npos) at += 2;
  }
  return at == std::string::npos ? text : text.substr(0, at);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string work = argv[1];
  // The same count drives both the scan and the matching loop. It must be at least 1, because the
  // first loop fills the catalogue that the matching part is built from.
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

  // The image: one layer with os-release and the status, one with 200 MiB of files that gzip
  // cannot shrink much.
  std::ifstream st("/var/lib/dpkg/status");
  std::stringstream all;
  all << st.rdbuf();
  const std::string status = FirstParagraphs(all.str(), 300);
  fs::create_directories(work + "/root1/var/lib/dpkg");
  fs::create_directories(work + "/root1/etc");
  std::ofstream(work + "/root1/var/lib/dpkg/status") << status;
  // Debian 12 here corresponds to the "debian:12" used in the affected rows and in the SQL
  // lookups; change them together.
  std::ofstream(work + "/root1/etc/os-release") << "ID=debian\nVERSION_ID=\"12\"\n";
  fs::create_directories(work + "/root2/srv/data");
  {
    // The fixed seed gives the same bytes on every run, so runs can be compared. 50 files of 4
    // chunks of 1 MiB make the 200 MiB, and the chunk length is a multiple of 8, so the last
    // 8-byte copy ends exactly at its end.
    std::mt19937_64 rng(42);
    std::string chunk(1 << 20, '\0');
    for (int f = 0; f < 50; ++f) {
      std::ofstream out(work + "/root2/srv/data/file" + std::to_string(f), std::ios::binary);
      for (int m = 0; m < 4; ++m) {
        for (size_t i = 0; i < chunk.size(); i += 8) {
          uint64_t v = rng();
          std::memcpy(&chunk[i], &v, 8);
        }
        out << chunk;
      }
    }
  }
  Sh("tar --numeric-owner -C '" + work + "/root1' -cf - . | gzip -c > '" + work +
     "/layer1.tar.gz'");
  // The fastest gzip level is enough, since random bytes hardly shrink at any level.
  Sh("tar --numeric-owner -C '" + work + "/root2' -cf - . | gzip -1 -c > '" + work +
     "/layer2.tar.gz'");
  // The layer archive now holds these files. root1 has to stay, because dpkg-query reads its
  // status in every round.
  fs::remove_all(work + "/root2");
  auto read = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };

  // The registry serves this test certificate, and SSL_CERT_FILE is pointed at its CA before
  // anything connects, so that a TLS client honouring the variable accepts it.
  auto pki = zx::testing::MakeTestPki(work + "/pki");
  if (!pki) return 1;
  ::setenv("SSL_CERT_FILE", pki->ca.c_str(), 1);
  fs::create_directories(work + "/registry");
  auto registry =
      zx::vulscan::testing::TestRegistry::Start(work + "/registry", pki->cert, pki->key, pki->ca);
  if (!registry) {
    std::fprintf(stderr, "%s\n", registry.error().what().c_str());
    return 1;
  }
  {
    // The braces drop the two compressed layers, held whole in memory, before the baseline for the
    // memory figure is read.
    std::vector<std::string> layers = {read(work + "/layer1.tar.gz"),
                                       read(work + "/layer2.tar.gz")};
    if (!(*registry)->PushImage("bench/debian", "300", layers).ok()) return 1;
  }
  const std::string ref_text = (*registry)->host() + "/bench/debian:300";
  auto ref = zx::vulscan::ParseReference(ref_text);

  double best_ours = 1e9, best_tools = 1e9;
  long growth = 0;
  size_t packages = 0;
  zx::vulscan::Catalogue catalogue;
  for (int r = 0; r < rounds; ++r) {
    // The order matters: reset the peak, read the baseline, then start the clock, so that neither
    // step is timed and the peak starts from about the baseline.
    ResetPeak();
    const long before = RssKiB();
    auto t0 = Clock::now();
    zx::vulscan::PullOptions o;
    // A client is made for each round inside the timed part, so its set-up counts towards our
    // time.
    o.http = zx::vulscan::OutboundHttpClient();
    o.policy = zx::vulscan::CatalogerContentPolicy();
    auto pulled = zx::vulscan::PullImage(*ref, o);
    if (!pulled) {
      std::fprintf(stderr, "%s\n", pulled.error().what().c_str());
      return 1;
    }
    auto cat = zx::vulscan::CataloguePackages(pulled->tree);
    double ours = Seconds(Clock::now() - t0);
    // The peak is read after cataloguing, so it covers that step as well as the pull. The largest
    // growth of all rounds is kept, while the times keep the smallest.
    growth = std::max(growth, zx::bench::PeakRssKiB() - before);
    packages = cat->packages.size();
    // Copied out of the loop because the matching part takes its package names from it.
    catalogue = *cat;

    // Listing an archive makes tar decompress all of it. The tools read the layers from disk, and
    // the start of their processes is in the time.
    auto t1 = Clock::now();
    Sh("tar -tzf '" + work + "/layer1.tar.gz' >/dev/null && tar -tzf '" + work +
       "/layer2.tar.gz' >/dev/null");
    Sh("dpkg-query --admindir='" + work + "/root1/var/lib/dpkg' -W >/dev/null");
    double tools = Seconds(Clock::now() - t1);
    std::printf("round %d: pull+squash+catalogue %.3f s, tar -tzf + dpkg-query %.3f s\n", r + 1,
                ours, tools);
    best_ours = std::min(best_ours, ours);
    best_tools = std::min(best_tools, tools);
  }
  std::printf("packages catalogued: %zu\n", packages);
  // Our time is divided by the tools' time, so lower is better: 3 s against 2 s prints 1.50.
  std::printf("scan: best %.3f s vs tools %.3f s: ratio %.2f (target <= 2.00)\n", best_ours,
              best_tools, best_ours / best_tools);
  std::printf("peak memory growth of the pull: %.1f MiB (target <= 64)\n", growth / 1024.0);

  // Matching: 100,000 affected rows for 300 packages, of which every package has some.
  const std::string db = work + "/match.db";
  {
    auto w = zx::vulscan::DbWriter::Create(db);
    if (!w) return 1;
    std::vector<std::string> names;
    // Rows are keyed by source package name, and packages built from one source put the same name
    // in this list more than once.
    for (const auto& p : catalogue.packages) names.push_back(p.source_name);
    // The first 3,000 rows cycle through the real names and the rest are filler that only makes
    // the table larger. With 300 names, row 303 gets name 3 and debian:12, and row 304 gets name 4
    // and debian:11. As 300 divides by 3, a name index keeps its distro on every pass, so
    // debian:12 goes to the indexes divisible by 3.
    for (int i = 0; i < 100000; ++i) {
      zx::vulscan::AffectedPackage a;
      a.package_type = "deb";
      a.distro = i % 3 == 0 ? "debian:12" : "debian:11";
      a.package_name = i < 3000 ? names[size_t(i) % names.size()] : "pkg-" + std::to_string(i);
      a.namespace_ = "debian:distro:" + a.distro;
      a.vulnerability_id = "CVE-2099-" + std::to_string(i);
      // 99 is a Debian epoch, which is compared before the rest of a version, so any installed
      // version with a lower epoch falls under this constraint.
      a.version_constraint = "< 99:0";
      a.fix_versions = {"99:0"};
      a.fix_state = "fixed";
      (void)(*w)->Add(a);
    }
    // The writer is finished, and goes out of scope, before the file is opened for reading.
    if (!(*w)->Finish(zx::vulscan::testing::HoursAgo(1)).ok()) return 1;
  }
  auto database = zx::vulscan::Database::Open(db);
  if (!database) return 1;
  std::string script;
  // One SELECT is written per catalogued package, repeated source names included, so the shell
  // does as many lookups as there are packages.
  for (const auto& p : catalogue.packages)
    script +=
        "SELECT namespace, vulnerability_id, version_constraint, fix_versions, fix_state, related "
        "FROM affected_packages WHERE package_type='deb' AND distro='debian:12' AND "
        "package_name='" +
        p.source_name + "';\n";
  std::ofstream(work + "/lookups.sql") << script;
  double best_match = 1e9, best_shell = 1e9;
  size_t matches = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    // The database was opened once, outside the clock, while each sqlite3 run below starts a
    // process and opens the file again.
    auto set = zx::vulscan::FindMatches(**database, catalogue);
    best_match = std::min(best_match, Seconds(Clock::now() - t0));
    matches = set.matches.size();
    auto t1 = Clock::now();
    Sh("sqlite3 '" + db + "' < '" + work + "/lookups.sql' >/dev/null");
    best_shell = std::min(best_shell, Seconds(Clock::now() - t1));
  }
  std::printf("matches: %zu\n", matches);
  // Seconds become milliseconds for the totals and microseconds per package: 0.003 s for 300
  // packages prints 3.00 ms and 10.0 us each.
  std::printf(
      "match: %.2f ms for %zu packages (%.1f us each) vs sqlite3 shell %.2f ms: ratio %.2f (target "
      "<= 2.00)\n",
      best_match * 1e3, catalogue.packages.size(),
      best_match * 1e6 / double(catalogue.packages.size()), best_shell * 1e3,
      best_match / best_shell);
  return 0;
}
