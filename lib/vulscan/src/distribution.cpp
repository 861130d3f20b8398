/*
 * Keeps a vulnerability database in a local folder, renews it from a listing and opens it.
 * LoadDatabase looks at the local copy, calls Update when there is none or UpdateDue says so, then
 * opens whatever now lies in the folder and refuses it if it is too old. Update picks a listing
 * entry, downloads and checks its archive, has Unpack write it to a private folder and renames the
 * result into place last, so a failure on the way leaves the earlier database as it was. Runs
 * share state through two files in the folder: the database and the stamp last-update-check.
 */
#include "zx/vulscan/distribution.h"

#include <archive.h>
#include <archive_entry.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include "archive_error.h"

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "zx/base/atomic_file.h"
#include "zx/vulscan/osv.h"

namespace zx::vulscan {
namespace {

namespace fs = std::filesystem;

Error LoadError(std::string text) { return Error(std::move(text)); }

bool IsHttps(const std::string& url) { return url.rfind("https://", 0) == 0; }

// Unpacks the one member "vulnerability.db" of the archive into `dir`, with libarchive's
// secure extraction flags; any other member or a limit passed fails.
Status Unpack(const std::string& archive_bytes, const std::string& dir, const DbLoadOptions& o) {
  std::unique_ptr<archive, int (*)(archive*)> in(archive_read_new(), archive_read_free);
  archive_read_support_filter_zstd(in.get());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_filter_none(in.get());
  archive_read_support_format_tar(in.get());
  // The second handle writes to disk what `in` reads, and an error text must come from whichever
  // of the two failed.
  std::unique_ptr<archive, int (*)(archive*)> out(archive_write_disk_new(), archive_write_free);
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_memory(in.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK)
    return LoadError(std::string("unreadable database archive: ") + ArchiveErrorText(in.get()));
  archive_entry* e = nullptr;
  int entries = 0;
  bool found = false;
  while (true) {
    int r = archive_read_next_header(in.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK)
      return LoadError(std::string("unreadable database archive: ") + ArchiveErrorText(in.get()));
    // Counted before the name is looked at, so repeated copies of the permitted member are bounded
    // too.
    if (++entries > o.max_entries) return LoadError("database archive has too many entries");
    // A null pathname becomes an empty name, which the comparison below refuses.
    std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    if (name.rfind("./", 0) == 0) name = name.substr(2);
    if (name != "vulnerability.db" || archive_entry_filetype(e) != AE_IFREG)
      return LoadError("unexpected member in the database archive: " + name);
    if (archive_entry_size(e) < 0 || uint64_t(archive_entry_size(e)) > o.max_db_bytes)
      return LoadError("database archive member exceeds the size limit");
    // The stored path and mode are replaced, so the archive decides neither where the file lands
    // nor who may read it.
    archive_entry_set_pathname(e, (dir + "/vulnerability.db").c_str());
    archive_entry_set_perm(e, 0600);
    if (archive_write_header(out.get(), e) != ARCHIVE_OK)
      return LoadError(std::string("cannot unpack the database: ") + ArchiveErrorText(out.get()));
    uint64_t written = 0;
    const void* buf;
    size_t len;
    la_int64_t off;
    // The bytes are counted again as they come out, so the limit does not rest on the header's
    // size alone. ARCHIVE_EOF is the normal end of the member; another code is reported after the
    // loop.
    while ((r = archive_read_data_block(in.get(), &buf, &len, &off)) == ARCHIVE_OK) {
      written += len;
      if (written > o.max_db_bytes)
        return LoadError("database archive member exceeds the size limit");
      if (archive_write_data_block(out.get(), buf, len, off) != ARCHIVE_OK)
        return LoadError(std::string("cannot unpack the database: ") + ArchiveErrorText(out.get()));
    }
    if (r != ARCHIVE_EOF)
      return LoadError(std::string("unreadable database archive: ") + ArchiveErrorText(in.get()));
    archive_write_finish_entry(out.get());
    found = true;
  }
  if (!found) return LoadError("database archive holds no vulnerability.db");
  return Ok();
}

// Returns Ok both after a swap and when the local copy is already as new, so the caller must
// reopen the file to see what it has. An empty `local_built` means no local copy could be opened,
// and the download then goes ahead.
Status Update(const DbLoadOptions& o, const std::optional<std::string>& local_built) {
  if (!IsHttps(o.listing_url))
    return LoadError("database listing must be an https address: " + o.listing_url);
  if (!o.http) return LoadError("no HTTP client for the database listing");
  HttpRequest req;
  req.url = o.listing_url;
  req.timeout = o.check_timeout;
  req.max_body = 4 << 20;
  auto reply = o.http(req);
  if (!reply) return reply.error().Wrap("failed to read the database listing");
  if (reply->status != 200)
    return LoadError("failed to read the database listing: status " +
                     std::to_string(reply->status));
  auto listing = ParseListing(reply->body);
  if (!listing) return listing.error().Wrap("failed to read the database listing");
  // Points into `listing`, which therefore has to outlive each use of `best`.
  const ListingEntry* best = nullptr;
  std::optional<std::chrono::system_clock::time_point> best_time;
  for (const auto& e : *listing) {
    auto t = ParseUtc(e.built);
    // Entries of another schema or with an unreadable build time are passed over without failing
    // the listing. Of two entries built at the same moment the first one listed wins, as the
    // comparison below is strict.
    if (e.schema_version != kSchemaVersion || !t) continue;
    if (!best_time || *t > *best_time) {
      best = &e;
      best_time = t;
    }
  }
  if (!best)
    return LoadError("the database listing names no database of schema " +
                     std::to_string(kSchemaVersion));
  // The stamp is written once the listing was read, whatever the download does.
  (void)WriteFileAtomic(o.db_dir + "/last-update-check", best->built + "\n", {.mode = 0600});
  // With the stamp already written, a download that fails below is not tried again until
  // update_interval has passed, unless no local database opens: LoadDatabase then does not ask
  // UpdateDue.
  if (local_built) {
    auto lt = ParseUtc(*local_built);
    if (lt && *lt >= *best_time) return Ok();  // ours is as new
  }
  if (!IsHttps(best->url))
    return LoadError("database archive must be an https address: " + best->url);
  HttpRequest get;
  get.url = best->url;
  get.timeout = o.download_timeout;
  get.max_body = o.max_archive_bytes;
  auto archive_reply = o.http(get);
  if (!archive_reply) return archive_reply.error().Wrap("failed to download the database");
  if (archive_reply->status != 200)
    return LoadError("failed to download the database: status " +
                     std::to_string(archive_reply->status));
  // Compared as text, so the listing must spell it as "sha256:" and 64 lowercase hex digits. It
  // comes before Unpack so that libarchive does not parse bytes other than those the listing
  // names.
  const std::string sum = "sha256:" + Sha256Hex(archive_reply->body);
  if (sum != best->checksum)
    return LoadError("database archive checksum mismatch: listing says " + best->checksum +
                     ", got " + sum);

  // Made inside db_dir so that the rename below stays on one file system and replaces the old file
  // in one step. mkdtemp writes the real name over the X's in `templ`.
  std::string templ = o.db_dir + "/.unpack-XXXXXX";
  if (!::mkdtemp(templ.data())) return LoadError("cannot make a private unpack folder");
  // Removes the folder on each return below, after a successful swap too. The error_code overload
  // keeps the destructor from throwing.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{templ};
  if (Status s = Unpack(archive_reply->body, templ, o); !s) return s;
  auto fresh = Database::Open(templ + "/vulnerability.db");
  if (!fresh) return fresh.error().Wrap("downloaded database is unusable");
  // Also a text comparison: the same moment written once with "Z" and once with "+00:00" counts as
  // a mismatch.
  if (fresh.value()->metadata().built != best->built)
    return LoadError("downloaded database was built at " + fresh.value()->metadata().built +
                     ", the listing says " + best->built);
  // LoadDatabase applies the same age limit, but testing it before the rename keeps a stale
  // download from replacing the local copy.
  if (o.now() - *best_time > o.max_age)
    return LoadError("the listed vulnerability database was built more than " +
                     std::to_string(o.max_age.count()) + " hours ago (" + best->built + ")");
  std::error_code ec;
  fs::rename(templ + "/vulnerability.db", o.db_dir + "/vulnerability.db", ec);
  if (ec) return LoadError("cannot swap in the new database: " + ec.message());
  return Ok();
}

// The last check is the stamp's modification time; its text is not read. With an interval of 2
// hours and a stamp of 10:00, an update is due from 12:00 on. A missing stamp counts as due.
bool UpdateDue(const DbLoadOptions& o) {
  struct stat st {};
  if (::stat((o.db_dir + "/last-update-check").c_str(), &st) != 0) return true;
  auto last = std::chrono::system_clock::from_time_t(st.st_mtime);
  return o.now() - last >= o.update_interval;
}

}  // namespace

// The first header that matches without regard to case wins. An absent header and an empty one
// both give "".
std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return v;
  }
  return "";
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int k = 0; k < n; ++k) {
    out += kHex[md[k] >> 4];
    out += kHex[md[k] & 15];
  }
  return out;
}

// Fractions of a second are dropped: "2024-05-01T10:20:30.987Z" gives 10:20:30. A missing zone or
// an offset such as "+02:00" gives nullopt. timegm reads the fields as UTC, where mktime would
// apply the local zone.
std::optional<std::chrono::system_clock::time_point> ParseUtc(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return std::nullopt;
  if (*end == '.')
    while (std::isdigit(static_cast<unsigned char>(*++end))) {
    }
  if (std::string(end) != "Z" && std::string(end) != "+00:00") return std::nullopt;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

Result<DbLoad> LoadDatabase(const DbLoadOptions& o) {
  if (Status s = MakeDirs(o.db_dir, 0700); !s) return s.error();
  ::chmod(o.db_dir.c_str(), 0700);
  const std::string path = o.db_dir + "/vulnerability.db";
  std::optional<std::string> local_built;
  // A copy that does not open counts as absent, which forces an update. The handle is released at
  // the end of this statement, before Update may replace the file.
  if (auto local = Database::Open(path)) local_built = (*local)->metadata().built;

  std::optional<Error> update_error;
  if (!o.listing_url.empty() && (!local_built || UpdateDue(o))) {
    if (Status s = Update(o, local_built); !s) update_error = s.error();
  }
  auto db = Database::Open(path);
  if (!db) {
    // The update's error is preferred, since it tells why there is still no database.
    if (update_error) return *update_error;
    return db.error().Wrap(o.listing_url.empty()
                               ? "no vulnerability database (ZEPHRANOX_VULNDB_URL is not set)"
                               : "no vulnerability database");
  }
  DbStatus status;
  status.schema_version = (*db)->metadata().schema_version;
  status.built = (*db)->metadata().built;
  status.path = path;
  status.source = o.listing_url.empty() ? o.db_dir : o.listing_url;
  auto built = ParseUtc(status.built);
  if (!built) return LoadError("database has no valid build time: " + status.built);
  // Age runs from the build time, not from the download, so a copy that was fetched recently can
  // still be refused.
  if (o.now() - *built > o.max_age) {
    Error e = LoadError("the vulnerability database was built more than " +
                        std::to_string(o.max_age.count()) + " hours ago (" + status.built + ")");
    if (update_error) e = Error(e.what(), *update_error);
    return e;
  }
  // A failed update with a usable local database is not a load failure.
  return DbLoad{std::shared_ptr<const Database>(std::move(*db)), std::move(status)};
}

}  // namespace zx::vulscan
