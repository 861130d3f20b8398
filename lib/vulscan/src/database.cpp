/*
 * Stores vulnerability records in an SQLite file and looks them up again. A writer creates the
 * file, takes records inside one open transaction, and makes them lasting only in Finish, which
 * also adds the version that Open demands. The reader opens the file read-only and answers lookups
 * by package, by CPE product and by vulnerability id, one at a time under a mutex. Lists are held
 * as JSON text in single columns, so the serialising and parsing helpers must agree on the key
 * names.
 */
#include "zx/vulscan/database.h"

#include <sqlite3.h>

#include <filesystem>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace zx::vulscan {
namespace {

namespace json = boost::json;

// The inserts below bind by position without naming columns, so a column added, removed or moved
// here has to be matched in the Add methods. Only vulnerabilities has a key; the affected tables
// accept equal rows.
constexpr const char* kSchema = R"sql(
CREATE TABLE metadata(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE vulnerabilities(
  id TEXT NOT NULL, namespace TEXT NOT NULL, severity TEXT NOT NULL, description TEXT NOT NULL,
  data_source TEXT NOT NULL, urls TEXT NOT NULL, cvss TEXT NOT NULL, kev TEXT NOT NULL,
  epss TEXT NOT NULL, PRIMARY KEY (id, namespace));
CREATE TABLE affected_packages(
  package_type TEXT NOT NULL, distro TEXT NOT NULL, package_name TEXT NOT NULL,
  namespace TEXT NOT NULL, vulnerability_id TEXT NOT NULL, version_constraint TEXT NOT NULL,
  fix_versions TEXT NOT NULL, fix_state TEXT NOT NULL, related TEXT NOT NULL);
CREATE TABLE affected_cpes(
  vendor TEXT NOT NULL, product TEXT NOT NULL, namespace TEXT NOT NULL,
  vulnerability_id TEXT NOT NULL, version_constraint TEXT NOT NULL, fix_versions TEXT NOT NULL,
  fix_state TEXT NOT NULL, related TEXT NOT NULL);
)sql";

// Kept apart from the tables because Finish runs it after the inserts: building an index once over
// all rows is cheaper than updating it for each. The columns are those the lookups compare.
constexpr const char* kIndexes = R"sql(
CREATE INDEX affected_packages_by_name ON affected_packages(package_type, distro, package_name);
CREATE INDEX affected_cpes_by_product ON affected_cpes(vendor, product);
)sql";

// Owns one prepared statement and finalizes it on leaving scope; a null statement is harmless
// there. A copy would finalize the same statement twice, so it is passed by reference.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
  // Parameters count from 1, while the columns in Col count from 0. SQLITE_TRANSIENT makes SQLite
  // copy the text, which lets callers pass temporaries such as the result of Strings().
  void Text(int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
  }
  std::string Col(int i) const {
    const auto* t = sqlite3_column_text(s, i);
    // The length is asked for after the text, the order SQLite wants, and keeps any NUL bytes
    // inside the value. A NULL column reads as empty.
    return t ? std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(s, i)))
             : "";
  }
};

// SQLite keeps only the message of the latest call on the connection, so this must run before
// anything else uses or closes `db`.
Error DbError(sqlite3* db, const std::string& step) {
  return Error(step + ": " + sqlite3_errmsg(db));
}

std::string Strings(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return json::serialize(a);
}

std::string Related(const std::vector<RelatedVulnerability>& v) {
  json::array a;
  for (const auto& r : v) a.push_back(json::object{{"id", r.id}, {"namespace", r.namespace_}});
  return json::serialize(a);
}

// A column that is not a JSON array reads as an empty list, so damaged text costs the list and not
// the whole record.
json::array ParseArray(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  return !ec && v.is_array() ? v.as_array() : json::array{};
}

std::string Str(const json::value& v, const char* key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

double Num(const json::value& v, const char* key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  if (!m) return 0;
  if (m->is_double()) return m->as_double();
  // A number written without a fraction parses as an integer, so a score of 7 has to be converted
  // here or it would read as 0.
  if (m->is_int64()) return double(m->as_int64());
  return 0;
}

std::vector<std::string> ParseStrings(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& v : ParseArray(text))
    if (v.is_string()) out.emplace_back(v.as_string());
  return out;
}

std::vector<RelatedVulnerability> ParseRelated(const std::string& text) {
  std::vector<RelatedVulnerability> out;
  for (const auto& v : ParseArray(text)) out.push_back({Str(v, "id"), Str(v, "namespace")});
  return out;
}

}  // namespace

// Refuses an existing path, so the schema is always created in a new file. On success the
// transaction is left open for the Add calls that follow.
Result<std::unique_ptr<DbWriter>> DbWriter::Create(const std::string& path) {
  if (std::filesystem::exists(path)) return Error("database file already exists: " + path);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    Error e = DbError(db, "cannot create " + path);
    // SQLite usually hands out a connection even when opening fails, and it must be closed. The
    // message is taken first because it lives in that connection.
    sqlite3_close(db);
    return e;
  }
  // From here the writer owns the connection, so the early return below closes it through the
  // destructor.
  std::unique_ptr<DbWriter> w(new DbWriter(db));
  if (Status s =
          w->Exec(std::string("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;") + kSchema);
      !s)
    return s.error();
  return w;
}

DbWriter::~DbWriter() { sqlite3_close(db_); }

Status DbWriter::Exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : "unknown";
    // The message is allocated by SQLite and has to be freed with its own function, after the
    // copy.
    sqlite3_free(err);
    return Error("database write failed: " + text);
  }
  return Ok();
}

Status DbWriter::Add(const VulnerabilityRecord& v) {
  Stmt st;
  // A second record with the same id and namespace replaces the first.
  sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO vulnerabilities VALUES(?,?,?,?,?,?,?,?,?)", -1,
                     &st.s, nullptr);
  json::array cvss, kev, epss;
  for (const auto& c : v.cvss)
    cvss.push_back(json::object{{"vector", c.vector}, {"baseScore", c.base_score}});
  for (const auto& k : v.kev) kev.push_back(json::object{{"dateAdded", k.date_added}});
  for (const auto& e : v.epss)
    epss.push_back(json::object{{"epss", e.score}, {"percentile", e.percentile}, {"date", e.date}});
  st.Text(1, v.id);
  st.Text(2, v.namespace_);
  st.Text(3, v.severity);
  st.Text(4, v.description);
  st.Text(5, v.data_source);
  st.Text(6, Strings(v.urls));
  st.Text(7, json::serialize(cvss));
  st.Text(8, json::serialize(kev));
  st.Text(9, json::serialize(epss));
  // Also catches a failed prepare: the statement is then null, and stepping it does not return
  // SQLITE_DONE.
  if (sqlite3_step(st.s) != SQLITE_DONE) return DbError(db_, "database write failed");
  return Ok();
}

Status DbWriter::Add(const AffectedPackage& a) {
  Stmt st;
  sqlite3_prepare_v2(db_, "INSERT INTO affected_packages VALUES(?,?,?,?,?,?,?,?,?)", -1, &st.s,
                     nullptr);
  st.Text(1, a.package_type);
  st.Text(2, a.distro);
  st.Text(3, a.package_name);
  st.Text(4, a.namespace_);
  st.Text(5, a.vulnerability_id);
  st.Text(6, a.version_constraint);
  st.Text(7, Strings(a.fix_versions));
  st.Text(8, a.fix_state);
  st.Text(9, Related(a.related));
  if (sqlite3_step(st.s) != SQLITE_DONE) return DbError(db_, "database write failed");
  return Ok();
}

Status DbWriter::Add(const AffectedCpe& a) {
  Stmt st;
  sqlite3_prepare_v2(db_, "INSERT INTO affected_cpes VALUES(?,?,?,?,?,?,?,?)", -1, &st.s, nullptr);
  st.Text(1, a.vendor);
  st.Text(2, a.product);
  st.Text(3, a.namespace_);
  st.Text(4, a.vulnerability_id);
  st.Text(5, a.version_constraint);
  st.Text(6, Strings(a.fix_versions));
  st.Text(7, a.fix_state);
  st.Text(8, Related(a.related));
  if (sqlite3_step(st.s) != SQLITE_DONE) return DbError(db_, "database write failed");
  return Ok();
}

// Must be the last call: it writes the metadata, builds the indexes and commits. A writer
// destroyed before this has committed nothing.
Status DbWriter::Finish(const std::string& built, int schema_version) {
  Stmt st;
  sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO metadata VALUES(?,?)", -1, &st.s, nullptr);
  for (auto [k, v] :
       {std::pair<std::string, std::string>{"schema_version", std::to_string(schema_version)},
        {"built", built}}) {
    st.Text(1, k);
    st.Text(2, v);
    if (sqlite3_step(st.s) != SQLITE_DONE) return DbError(db_, "database write failed");
    // A statement that has been stepped takes no new bindings until it is reset, and the second
    // round binds both parameters again.
    sqlite3_reset(st.s);
  }
  return Exec(std::string(kIndexes) + "COMMIT;");
}

Result<std::unique_ptr<Database>> Database::Open(const std::string& path) {
  // Checked up front so that a missing database carries kNotFound, which a caller can tell from a
  // file that exists but cannot be opened.
  if (!std::filesystem::is_regular_file(path))
    return Error("no vulnerability database at " + path).WithCode(ErrorCode::kNotFound);
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so every use of it after Open has to
  // hold mu_, as the three lookups do.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    Error e = DbError(db, "cannot open " + path);
    sqlite3_close(db);
    return e;
  }
  std::unique_ptr<Database> d(new Database(db));
  // Declared after `d` so that it is finalized first; SQLite does not close a connection that
  // still has live statements.
  Stmt st;
  // SQLite reads the file only when first needed, so a file of another kind passes the open above
  // and fails here.
  if (sqlite3_prepare_v2(db, "SELECT key, value FROM metadata", -1, &st.s, nullptr) != SQLITE_OK)
    return DbError(db, "not a vulnerability database");
  while (sqlite3_step(st.s) == SQLITE_ROW) {
    std::string k = st.Col(0), v = st.Col(1);
    if (k == "schema_version") d->metadata_.schema_version = std::atoi(v.c_str());
    if (k == "built") d->metadata_.built = v;
  }
  // The version must match exactly, neither older nor newer. It is stored as text, and text that
  // is not a number becomes 0.
  if (d->metadata_.schema_version != kSchemaVersion)
    return Error("unsupported database schema version " +
                 std::to_string(d->metadata_.schema_version));
  return d;
}

Database::~Database() { sqlite3_close(db_); }

namespace {

// The rows of an affected_* lookup whose bound statement is `st`: the six shared columns of
// each, put on a copy of `key` (the looked-up members already filled in).
template <typename Affected>
Result<std::vector<Affected>> ReadAffected(sqlite3* db, Stmt& st, const Affected& key) {
  std::vector<Affected> out;
  int rc;
  // Columns are read by position, so both SELECT lists that lead here must keep the same order.
  // The caller holds the lock; the rows are copied out, so the result outlives the statement. No
  // match gives an empty vector, and only a code other than SQLITE_DONE is an error.
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    Affected a = key;
    a.namespace_ = st.Col(0);
    a.vulnerability_id = st.Col(1);
    a.version_constraint = st.Col(2);
    a.fix_versions = ParseStrings(st.Col(3));
    a.fix_state = st.Col(4);
    a.related = ParseRelated(st.Col(5));
    out.push_back(std::move(a));
  }
  if (rc != SQLITE_DONE) return DbError(db, "database lookup failed");
  return out;
}

}  // namespace

Result<std::vector<AffectedPackage>> Database::AffectedByPackage(
    const std::string& package_type, const std::string& distro,
    const std::string& package_name) const {
  // Taken before the statement is declared, so the statement is finalized while the lock is still
  // held. The other lookups follow the same order.
  std::lock_guard lock(mu_);
  Stmt st;
  if (sqlite3_prepare_v2(db_,
                         "SELECT namespace, vulnerability_id, version_constraint, fix_versions, "
                         "fix_state, related FROM affected_packages WHERE package_type=? AND "
                         "distro=? AND package_name=?",
                         -1, &st.s, nullptr) != SQLITE_OK)
    return DbError(db_, "database lookup failed");
  st.Text(1, package_type);
  st.Text(2, distro);
  st.Text(3, package_name);
  AffectedPackage key;
  key.package_type = package_type;
  key.distro = distro;
  key.package_name = package_name;
  return ReadAffected(db_, st, key);
}

Result<std::vector<AffectedCpe>> Database::AffectedByCpe(const std::string& vendor,
                                                         const std::string& product) const {
  std::lock_guard lock(mu_);
  Stmt st;
  if (sqlite3_prepare_v2(db_,
                         "SELECT namespace, vulnerability_id, version_constraint, fix_versions, "
                         "fix_state, related FROM affected_cpes WHERE vendor=? AND product=?",
                         -1, &st.s, nullptr) != SQLITE_OK)
    return DbError(db_, "database lookup failed");
  st.Text(1, vendor);
  st.Text(2, product);
  AffectedCpe key;
  key.vendor = vendor;
  key.product = product;
  return ReadAffected(db_, st, key);
}

// Gives the full record of one vulnerability, named by the id and namespace that an affected row
// carries. An unknown pair is a success holding an empty optional, apart from a failed lookup.
Result<std::optional<VulnerabilityRecord>> Database::Metadata(const std::string& id,
                                                              const std::string& namespace_) const {
  std::lock_guard lock(mu_);
  Stmt st;
  if (sqlite3_prepare_v2(db_,
                         "SELECT severity, description, data_source, urls, cvss, kev, epss FROM "
                         "vulnerabilities WHERE id=? AND namespace=?",
                         -1, &st.s, nullptr) != SQLITE_OK)
    return DbError(db_, "database lookup failed");
  st.Text(1, id);
  st.Text(2, namespace_);
  // One step is enough, since id and namespace form the primary key and at most one row can match.
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_DONE) return std::optional<VulnerabilityRecord>();
  if (rc != SQLITE_ROW) return DbError(db_, "database lookup failed");
  VulnerabilityRecord v;
  v.id = id;
  v.namespace_ = namespace_;
  v.severity = st.Col(0);
  v.description = st.Col(1);
  v.data_source = st.Col(2);
  v.urls = ParseStrings(st.Col(3));
  // The keys read here and below are those that DbWriter::Add writes; a key that differs would
  // read as empty text or 0, without an error.
  for (const auto& c : ParseArray(st.Col(4)))
    v.cvss.push_back({Str(c, "vector"), Num(c, "baseScore")});
  for (const auto& k : ParseArray(st.Col(5))) v.kev.push_back({Str(k, "dateAdded")});
  for (const auto& e : ParseArray(st.Col(6)))
    v.epss.push_back({Num(e, "epss"), Num(e, "percentile"), Str(e, "date")});
  return std::optional<VulnerabilityRecord>(std::move(v));
}

}  // namespace zx::vulscan
