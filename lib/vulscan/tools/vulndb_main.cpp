// zephranox-vulndb: builds the scanner's vulnerability database from OSV exports, with the KEV
// catalogue and EPSS scores when given, and writes the archive and the listing that names it.
//
//   zephranox-vulndb --out DIR --url-base URL [--osv PATH]... [--kev FILE] [--epss FILE]
//                    [--built RFC3339]
//
// PATH is an OSV zip export (for example Debian's all.zip) or a folder of advisory documents.
// DIR receives vulnerability-db_v<schema>_<built>.tar.zst and listing.json, whose entry's
// "url" is URL followed by "/" and the archive's name.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zx/vulscan/osv.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: zephranox-vulndb --out DIR --url-base URL [--osv PATH]... [--kev FILE] "
               "[--epss FILE] [--built RFC3339]\n");
  return 2;
}

std::string NowUtc() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool Read(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, url_base, kev, epss, built = NowUtc();
  std::vector<std::string> osv;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--out")
      out = v;
    else if (a == "--url-base")
      url_base = v;
    else if (a == "--osv")
      osv.push_back(v);
    else if (a == "--kev")
      kev = v;
    else if (a == "--epss")
      epss = v;
    else if (a == "--built")
      built = v;
    else
      return Usage();
  }
  if (out.empty() || url_base.empty()) return Usage();
  zx::vulscan::OsvBuilder b;
  for (const auto& p : osv) {
    if (zx::Status s = b.AddExport(p); !s) {
      std::fprintf(stderr, "zephranox-vulndb: %s\n", s.error().what().c_str());
      return 1;
    }
  }
  std::string text;
  if (!kev.empty()) {
    if (!Read(kev, text) || !b.SetKev(text).ok()) {
      std::fprintf(stderr, "zephranox-vulndb: cannot read the KEV catalogue %s\n", kev.c_str());
      return 1;
    }
  }
  if (!epss.empty()) {
    if (!Read(epss, text) || !b.SetEpss(text).ok()) {
      std::fprintf(stderr, "zephranox-vulndb: cannot read the EPSS scores %s\n", epss.c_str());
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  std::string stamp = built;
  for (char& c : stamp)
    if (c == ':') c = '-';
  const std::string name =
      "vulnerability-db_v" + std::to_string(zx::vulscan::kSchemaVersion) + "_" + stamp + ".tar.zst";
  const std::string db = out + "/.vulnerability.db.tmp";
  std::filesystem::remove(db, ec);
  if (zx::Status s = b.Write(db, built); !s) {
    std::fprintf(stderr, "zephranox-vulndb: %s\n", s.error().what().c_str());
    return 1;
  }
  auto sum = zx::vulscan::PackDatabaseArchive(db, out + "/" + name);
  std::filesystem::remove(db, ec);
  if (!sum) {
    std::fprintf(stderr, "zephranox-vulndb: %s\n", sum.error().what().c_str());
    return 1;
  }
  std::string base = url_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string listing =
      zx::vulscan::ListingJson({{built, zx::vulscan::kSchemaVersion, base + "/" + name, *sum}});
  std::ofstream(out + "/listing.json.tmp") << listing;
  std::filesystem::rename(out + "/listing.json.tmp", out + "/listing.json", ec);
  if (ec) {
    std::fprintf(stderr, "zephranox-vulndb: cannot write the listing: %s\n", ec.message().c_str());
    return 1;
  }
  const auto& st = b.stats();
  std::printf("%zu advisories, %zu affected rows, %zu entries of other ecosystems skipped\n%s\n",
              st.documents, st.affected_rows, st.skipped_ecosystems, name.c_str());
  return 0;
}
