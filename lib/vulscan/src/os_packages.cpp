// The cataloguers of the distributions' package databases: dpkg, apk and rpm (its sqlite
// database, read in memory).
#include <sqlite3.h>

#include <cstring>
#include <map>
#include <memory>

#include "catalog_support.h"

namespace zx::vulscan {

using namespace catalog_support;

// Turns each stanza of the status database into a package. A stanza without a name or version is
// skipped and the others are still read.
std::vector<Package> ParseDpkgStatus(std::string_view text, std::string_view location,
                                     const Distro& distro) {
  std::vector<Package> out;
  for (const auto& para : Paragraphs(text, false)) {
    std::string status = Get(para, "Status");
    // The leading space matters: "install ok installed" passes, while "install ok not-installed"
    // and "deinstall ok config-files" do not. A stanza with no Status at all is accepted.
    if (!status.empty() && !EndsWith(status, " installed")) continue;
    Package p;
    p.name = Get(para, "Package");
    p.version = Get(para, "Version");
    if (p.name.empty() || p.version.empty()) continue;
    p.type = "deb";
    // "Source: util-linux (2.38.1-5)": a binary rebuilt on its own (binNMU) or one whose
    // version carries an epoch of its own names the source version in parentheses.
    std::string source = Get(para, "Source");
    // For "util-linux (2.38.1-5)" the space is at 10 and the parentheses at 11 and 20, so the
    // version is "2.38.1-5" and the name is cut to "util-linux". Empty parentheses leave the
    // version unset.
    if (size_t sp = source.find(' '); sp != std::string::npos) {
      size_t open = source.find('(', sp), close = source.rfind(')');
      if (open != std::string::npos && close != std::string::npos && close > open + 1) {
        std::string v = source.substr(open + 1, close - open - 1);
        while (!v.empty() && v.front() == ' ') v.erase(v.begin());
        while (!v.empty() && v.back() == ' ') v.pop_back();
        // Stored only when it differs. FindMatches falls back to the binary's version when
        // source_version is empty.
        if (v != p.version) p.source_version = v;
      }
      source.resize(sp);
    }
    // A missing Source field means that the source has the binary's name, so source_name is filled
    // either way. The purl names an upstream only when the field was present.
    p.source_name = source.empty() ? p.name : source;
    std::string arch = Get(para, "Architecture");
    p.purl = "pkg:deb/" + PurlEncode(distro.empty() ? "debian" : distro.id) + "/" +
             PurlEncode(p.name) + "@" + PurlEncode(p.version) +
             Qualifiers({"arch=" + PurlEncode(arch), DistroQualifier(distro),
                         source.empty() ? "" : "upstream=" + PurlEncode(source)});
    p.locations = {"/" + std::string(location)};
    out.push_back(std::move(p));
  }
  return out;
}

// Reads records of one-letter "X:value" lines separated by blank lines. Fields collect in `cur`
// and `arch` until a blank line or the end of the text closes the record.
std::vector<Package> ParseApkInstalled(std::string_view text, std::string_view location,
                                       const Distro& distro) {
  std::vector<Package> out;
  Package cur;
  std::string arch;
  auto flush = [&] {
    // A record lacking a name or version is dropped here. That also makes flush harmless on an
    // empty record, as after several blank lines in a row.
    if (!cur.name.empty() && !cur.version.empty()) {
      cur.type = "apk";
      if (cur.source_name.empty()) cur.source_name = cur.name;
      cur.purl = "pkg:apk/" + PurlEncode(distro.empty() ? "alpine" : distro.id) + "/" +
                 PurlEncode(cur.name) + "@" + PurlEncode(cur.version) +
                 Qualifiers({"arch=" + PurlEncode(arch), DistroQualifier(distro),
                             cur.source_name != cur.name ? "upstream=" + PurlEncode(cur.source_name)
                                                         : ""});
      cur.locations = {"/" + std::string(location)};
      out.push_back(std::move(cur));
    }
    // Both must be reset, including after a dropped record, or its origin and architecture would
    // leak into the next package.
    cur = Package{};
    arch.clear();
  };
  size_t i = 0;
  while (i <= text.size()) {
    size_t e = text.find('\n', i);
    std::string_view line = text.substr(i, e == std::string_view::npos ? e : e - i);
    // Stepping past size() ends the loop after a last line that has no newline.
    i = e == std::string_view::npos ? text.size() + 1 : e + 1;
    if (line.empty()) {
      flush();
      continue;
    }
    // Anything not of the form letter and colon is ignored. The letters are case-sensitive, so
    // "o:" is the origin while "O:" is passed over.
    if (line.size() < 2 || line[1] != ':') continue;
    std::string_view value = line.substr(2);
    switch (line[0]) {
      case 'P':
        cur.name = value;
        break;
      case 'V':
        cur.version = value;
        break;
      case 'o':
        cur.source_name = value;
        break;
      case 'A':
        arch = value;
        break;
      default:
        break;
    }
  }
  // Closes the last record when the text does not end in a blank line.
  flush();
  return out;
}

// Loads the database image into an in-memory SQLite connection and decodes the header blob in each
// row of Packages. Failures of SQLite itself are returned as errors, while a malformed header only
// loses its own row.
Result<std::vector<Package>> ParseRpmdbSqlite(std::string_view bytes, std::string_view location,
                                              const Distro& distro) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, so it is closed here before the
    // unique_ptr takes charge.
    sqlite3_close(raw);
    return Error("cannot open an in-memory database");
  }
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  // The buffer must come from SQLite's allocator because FREEONCLOSE makes SQLite free it. The
  // copy also allows the header bytes to be changed without touching the caller's data.
  auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(bytes.size()));
  if (!copy) return Error("out of memory for rpmdb.sqlite");
  std::memcpy(copy, bytes.data(), bytes.size());
  // A database in WAL mode reads as a plain one once its header says so (the image holds no
  // -wal file worth trusting).
  if (bytes.size() > 19 && copy[18] == 2 && copy[19] == 2) copy[18] = copy[19] = 1;
  // SQLite owns `copy` from this call on, even if the call fails, so no path below may free it.
  if (sqlite3_deserialize(db.get(), "main", copy, bytes.size(), bytes.size(),
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) !=
      SQLITE_OK)
    return Error("rpmdb.sqlite is not a database");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT blob FROM Packages", -1, &st, nullptr) != SQLITE_OK)
    return Error(std::string("rpmdb.sqlite: ") + sqlite3_errmsg(db.get()));
  // Declared after `db` so that it is destroyed first: the statement has to be finalised before
  // its connection can close.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(st, sqlite3_finalize);
  std::vector<Package> out;
  int rc = 0;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    // The pointer is good only until the next step on this statement, so the values kept are
    // copied into strings.
    const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(st, 0));
    size_t n = static_cast<size_t>(sqlite3_column_bytes(st, 0));
    if (!b || n < 8) continue;
    // Reads a big-endian 32-bit number, giving 0 when the four bytes would run past the blob.
    auto be32 = [&](size_t off) -> uint32_t {
      return off + 4 > n ? 0
                         : (uint32_t(b[off]) << 24) | (uint32_t(b[off + 1]) << 16) |
                               (uint32_t(b[off + 2]) << 8) | uint32_t(b[off + 3]);
    };
    uint32_t il = be32(0), dl = be32(4);
    // The header starts with two counts, then `il` index entries of 16 bytes, then `dl` bytes of
    // data. With il = 2 and dl = 20 the data starts at 40 and the blob needs at least 60 bytes; a
    // row that claims more than it has is skipped.
    size_t data = 8 + size_t(il) * 16;
    if (il > 100000 || data + dl > n) continue;
    std::map<uint32_t, std::string> strs;
    std::optional<uint32_t> epoch;
    for (uint32_t k = 0; k < il; ++k) {
      size_t e = 8 + size_t(k) * 16;
      uint32_t tag = be32(e), type = be32(e + 4), off = be32(e + 8), count = be32(e + 12);
      // Keeps each value's start inside the data area. Together with strnlen it stops a string
      // with no terminator from being read beyond that area.
      if (off >= dl) continue;
      if (type == 6 || type == 9 || type == 8) {  // STRING, I18NSTRING, STRING_ARRAY: first
        const char* s = reinterpret_cast<const char*>(b + data + off);
        size_t max = dl - off;
        strs[tag] = std::string(s, strnlen(s, max));
      } else if (type == 4 && count >= 1 && tag == 1003) {
        epoch = be32(data + off);
      }
    }
    Package p;
    // A tag absent from the index reads as an empty string through operator[].
    p.name = strs[1000];
    std::string version = strs[1001], release = strs[1002], arch = strs[1022];
    // The gpg-pubkey entries stand for imported signing keys, not installed software.
    if (p.name.empty() || version.empty() || p.name == "gpg-pubkey") continue;
    // With epoch 1, version 3.0.7 and release 24.el9 this is "1:3.0.7-24.el9". An epoch stored as
    // 0 is still written as "0:". The purl leaves the epoch out of its version and carries it as a
    // qualifier.
    p.version = (epoch ? std::to_string(*epoch) + ":" : "") + version +
                (release.empty() ? "" : "-" + release);
    p.type = "rpm";
    std::string srpm = strs[1044];
    // "openssl-3.0.7-24.el9.src.rpm": the name is what precedes the last two dashes.
    if (size_t d1 = srpm.rfind('-'); d1 != std::string::npos && d1 > 0) {
      if (size_t d2 = srpm.rfind('-', d1 - 1); d2 != std::string::npos)
        srpm.resize(d2);
      else
        srpm.clear();
    } else {
      srpm.clear();
    }
    p.source_name = srpm.empty() ? p.name : srpm;
    p.purl = "pkg:rpm/" + PurlEncode(distro.empty() ? "redhat" : distro.id) + "/" +
             PurlEncode(p.name) + "@" +
             PurlEncode(version + (release.empty() ? "" : "-" + release)) +
             Qualifiers({"arch=" + PurlEncode(arch), epoch ? "epoch=" + std::to_string(*epoch) : "",
                         DistroQualifier(distro)});
    p.locations = {"/" + std::string(location)};
    out.push_back(std::move(p));
  }
  // The loop also ends on a read error. The packages decoded up to then are discarded, so a
  // damaged database is not taken for a short list.
  if (rc != SQLITE_DONE) return Error(std::string("rpmdb.sqlite: ") + sqlite3_errmsg(db.get()));
  return out;
}

}  // namespace zx::vulscan
