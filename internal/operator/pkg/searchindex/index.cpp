/*
 * Keeps the documents of one index in an SQLite file and answers searches from it. Changes go
 * through a single writer connection under write_mu_, each in a transaction, while reads borrow
 * read-only connections from a small pool under read_mu_. The tables documents, terms and names
 * share rowids, so a change to one has to be made in the others within the same transaction.
 * BeginGeneration hands out a number, Apply stamps it on the documents it writes, and RemoveUnseen
 * deletes those left with a lower one. Search collects candidates by name, then by terms, and
 * ranks them together.
 */
#include "pkg/searchindex/index.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <functional>
#include <set>
#include <unordered_map>

#include "pkg/searchindex/name_rank.h"
#include "zx/base/ascii.h"
#include "zx/base/atomic_file.h"

namespace zephranox::searchindex {
namespace {

// The schema below names this tokenizer in its tokenize option. The two spellings must agree, and
// each connection that uses the terms table has to register it.
constexpr const char* kTokenizer = "zxterms";

// The tokenizer of the terms table: the texts it sees are terms the analyser made, separated
// by single spaces, so it only splits at spaces.
int TokenizerCreate(void*, const char**, int, Fts5Tokenizer** out) {
  // The tokenizer has no state, so the address of a static serves as its handle. Nothing is
  // allocated, which is why TokenizerDelete has nothing to free.
  static int instance = 0;
  *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
  return SQLITE_OK;
}
void TokenizerDelete(Fts5Tokenizer*) {}
// FTS5 runs this over stored columns and over the quoted strings of a MATCH alike, so both are
// split by the same rule. The last two arguments of each token are byte offsets: "web pod" gives
// "web" at 0 to 3 and "pod" at 4 to 7.
int TokenizerRun(Fts5Tokenizer*, void* ctx, int, const char* text, int n,
                 int (*token)(void*, int, const char*, int, int, int)) {
  int i = 0;
  while (i < n) {
    while (i < n && text[i] == ' ') ++i;
    const int start = i;
    while (i < n && text[i] != ' ') ++i;
    if (i > start) {
      const int rc = token(ctx, 0, text + start, i - start, start, i);
      // A code other than SQLITE_OK from the callback must end the run and go back to FTS5
      // unchanged.
      if (rc != SQLITE_OK) return rc;
    }
  }
  return SQLITE_OK;
}

// Reads the connection's latest error, so it has to be called before a ROLLBACK or any other call
// replaces that text. The connection is null when SQLite could not even allocate it.
zx::Error SqlError(sqlite3* db, const std::string& step) {
  return zx::Error(step + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

zx::Status RegisterTokenizer(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK)
    return SqlError(db, "no FTS5 in this SQLite");
  // FTS5 hands out its API by writing to a pointer bound under exactly this type name. With
  // another name the pointer stays null, which the check after the step reports.
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  if (!api) return zx::Error("no FTS5 in this SQLite");
  static fts5_tokenizer tokenizer{TokenizerCreate, TokenizerDelete, TokenizerRun};
  if (api->xCreateTokenizer(api, kTokenizer, nullptr, &tokenizer, nullptr) != SQLITE_OK)
    return SqlError(db, "failed to register the tokenizer");
  return {};
}

zx::Status Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message belongs to SQLite, so it is copied before it is freed.
    std::string text = err ? err : "unknown error";
    sqlite3_free(err);
    return zx::Error(text);
  }
  return {};
}

// A prepared statement, finalized on destruction.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    // A failed prepare is not reported here: callers ask ok() before they step, and read the
    // reason from the connection with SqlError.
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return st_ != nullptr; }
  sqlite3_stmt* get() const { return st_; }
  Stmt& Text(int i, const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so a temporary such as freshly
    // serialized JSON can be bound.
    sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Int(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(st_); }
  // Needed before a statement that has been stepped is bound again, since SQLite refuses new
  // bindings until the reset. Clearing them keeps a value of the previous row from staying behind.
  void Reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  std::string ColumnText(int i) const {
    // A NULL column gives "". The length comes from sqlite3_column_bytes, so a zero byte inside
    // the text does not cut it short.
    const auto* p = sqlite3_column_text(st_, i);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, i))
             : std::string();
  }
  int64_t ColumnInt(int i) const { return sqlite3_column_int64(st_, i); }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// Run at every open, hence IF NOT EXISTS throughout. The index on type and gen serves
// RemoveUnseen, and the NOCASE index on name serves the range lookup in Search. In terms,
// detail='column' stores no positions, so a phrase of several tokens cannot be matched; queries
// therefore name single terms. The prefix option adds indexes for prefixes of one to three
// characters. The trigram table finds text inside a name.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS documents(
  rowid INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, namespace TEXT NOT NULL,
  resource_type TEXT NOT NULL, name TEXT NOT NULL, grp TEXT NOT NULL, version TEXT NOT NULL,
  namespaced INTEGER NOT NULL, rv TEXT NOT NULL, gen INTEGER NOT NULL, doc TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS documents_type ON documents(resource_type, gen);
CREATE INDEX IF NOT EXISTS documents_name ON documents(name COLLATE NOCASE);
CREATE VIRTUAL TABLE IF NOT EXISTS terms USING fts5(
  catchall, name, namespace, resourceType, tokenize='zxterms', detail='column', prefix='1 2 3');
CREATE VIRTUAL TABLE IF NOT EXISTS names USING fts5(name, tokenize='trigram', detail='none');
CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS watch_state(resource_type TEXT PRIMARY KEY, rv TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS followed(namespace TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS cluster(key TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql";

// The row of `followed` that stands for every namespace (no namespace has this name).
constexpr const char* kEveryNamespace = "*";

zx::Result<sqlite3*> OpenConnection(const std::string& file, bool writer) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves locking to this class: a connection may be used by one thread at a time, which
  // write_mu_ ensures for the writer and the pool for the readers. Without a create flag, a
  // missing file is an error.
  const int flags = (writer ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    zx::Error e = SqlError(db, "failed to open " + file);
    // SQLite can return a handle even when the open fails, and it has to be closed too.
    sqlite3_close(db);
    return e;
  }
  // A connection that meets another's lock waits up to 10 seconds before it gives up with a busy
  // error.
  sqlite3_busy_timeout(db, 10000);
  // SQLite keeps tokenizers per connection, so readers register it as well as the writer.
  if (auto s = RegisterTokenizer(db); !s) {
    sqlite3_close(db);
    return s.error();
  }
  return db;
}

bool HasSpace(const std::string& s) { return s.find_first_of(" \t\r\n") != std::string::npos; }

// Quotes a term as an FTS5 string, doubling the quotes inside it: a"b becomes "a""b". Characters
// that are operators in the query language then count as plain text.
void Phrase(const std::string& term, std::string& out) {
  out += '"';
  for (char c : term) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// `column : ("a" OR "b")` of the usable values (with `every`, AND in place of OR); empty when
// none is usable. With `prefix_last`, the last value matches as a prefix ("b"*).
std::string AnyOf(const char* column, const std::vector<std::string>& values,
                  bool prefix_last = false, bool every = false) {
  std::string inner;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    // An empty value has no token, and one with a space would become a phrase of two, which the
    // terms table cannot answer.
    if (v.empty() || HasSpace(v)) continue;
    if (!inner.empty()) inner += every ? " AND " : " OR ";
    Phrase(v, inner);
    // The star belongs to the last value given. When that value was skipped as unusable, no
    // earlier one becomes a prefix in its place.
    if (prefix_last && i + 1 == values.size()) inner += '*';
  }
  if (inner.empty()) return {};
  return std::string(column) + " : (" + inner + ")";
}

std::string LowerText(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = zx::LowerAscii(c);
  return out;
}

// Whether a keyword filter is given but can match nothing (every value empty or with spaces).
bool Unmatchable(const std::vector<std::string>& values) {
  // AnyOf returns an empty text both for no filter and for a filter with nothing usable. Search
  // needs to tell them apart, because dropping the second kind would widen the results to every
  // namespace.
  if (values.empty()) return false;
  for (const auto& v : values)
    if (!v.empty() && !HasSpace(v)) return false;
  return true;
}

// One ranked candidate: its rowid, its catch-all terms and its score.
struct Candidate {
  int64_t rowid;
  std::string terms;
  double score;
};

// A candidate hit: how its name answers, the group of the terms it holds (0 none, 1 every term,
// 2 some), and its bm25 score in that group.
struct Ranked {
  int64_t rowid;
  NameRank rank;
  int group;
  double score;
};

// bm25 (k1 1.2, b 0.75) of the query's terms over the candidates as the corpus: the counts
// of the whole index would cost a walk over every posting of a common term for each query.
// The last term of a prefix query counts the terms it begins.
void RankBm25(const IndexQuery& query, std::vector<Candidate>& pool) {
  if (pool.empty()) return;
  // Flattens the words into single terms, each with a flag for prefix matching; just the last term
  // of the last word can have it. A term typed twice is listed twice and so weighs double.
  std::vector<std::pair<std::string, bool>> wanted;  // term, prefix
  for (std::size_t i = 0; i < query.words.size(); ++i)
    for (std::size_t k = 0; k < query.words[i].size(); ++k)
      wanted.emplace_back(query.words[i][k], query.prefix_last && i + 1 == query.words.size() &&
                                                 k + 1 == query.words[i].size());
  const double n = static_cast<double>(pool.size());
  std::vector<std::vector<int>> tf(pool.size(), std::vector<int>(wanted.size(), 0));
  std::vector<int> df(wanted.size(), 0);
  std::vector<int> length(pool.size(), 0);
  double total = 0;
  for (std::size_t d = 0; d < pool.size(); ++d) {
    std::string_view text = pool[d].terms;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find(' ', at);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view term = text.substr(at, end - at);
      at = end + 1;
      if (term.empty()) continue;
      ++length[d];
      // Each term of the text is held against each wanted one, so one text term can count for
      // several. A wanted prefix "ap" counts both "api" and "app", giving a frequency of 2.
      for (std::size_t q = 0; q < wanted.size(); ++q) {
        const auto& [w, prefix] = wanted[q];
        if (prefix ? term.substr(0, w.size()) == w : term == w) ++tf[d][q];
      }
    }
    total += length[d];
    // A candidate adds one to a term's document count however often it holds the term.
    for (std::size_t q = 0; q < wanted.size(); ++q)
      if (tf[d][q] > 0) ++df[q];
  }
  const double avg = total > 0 ? total / n : 1;
  for (std::size_t d = 0; d < pool.size(); ++d) {
    double score = 0;
    for (std::size_t q = 0; q < wanted.size(); ++q) {
      if (tf[d][q] == 0) continue;
      // The rarer a term is among the candidates, the more it weighs: of 10 candidates, a term
      // held by 1 gives about 1.99 and one held by all 10 about 0.05. The 1 inside the logarithm
      // keeps the weight above zero.
      const double idf = std::log(1 + (n - df[q] + 0.5) / (df[q] + 0.5));
      const double f = tf[d][q];
      // 2.2 is k1 + 1. In a text of average length, one occurrence gives 2.2 / 2.2 = 1 and two
      // give 4.4 / 3.2 = 1.375, so repeats count less and less. Longer texts enlarge the divisor
      // and score lower.
      score += idf * f * 2.2 / (f + 1.2 * (0.25 + 0.75 * length[d] / avg));
    }
    pool[d].score = score;
  }
}

}  // namespace

// Builds the FTS5 expression: the terms of one word are joined by OR, or by AND with every_term,
// and the words and filters by AND. Words {web, server} with type "Pods" give catchall : ("web" OR
// "server") AND resourceType : ("pods"). The result is empty when neither words nor filters leave
// anything usable, which Search takes as a request for any documents.
std::string MatchText(const IndexQuery& query, bool every_term) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < query.words.size(); ++i) {
    const bool last = i + 1 == query.words.size();
    if (last && query.last_term_optional && !every_term) {
      // Drops the word's last term, so the word must hold at least one. If that was its sole term,
      // the word adds no condition at all.
      std::vector<std::string> terms(query.words[i].begin(), query.words[i].end() - 1);
      if (auto p = AnyOf("catchall", terms); !p.empty()) parts.push_back(std::move(p));
      continue;
    }
    if (auto p = AnyOf("catchall", query.words[i], query.prefix_last && last, every_term);
        !p.empty())
      parts.push_back(std::move(p));
  }
  // Lower-cased because TermsOf stores the type that way. Namespaces are passed as given, since
  // they are stored as given.
  if (!query.resource_type.empty())
    if (auto p = AnyOf("resourceType", {LowerText(query.resource_type)}); !p.empty())
      parts.push_back(std::move(p));
  if (auto p = AnyOf("namespace", query.namespaces); !p.empty()) parts.push_back(std::move(p));
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " AND ";
    out += p;
  }
  return out;
}

// Takes over the writer connection, which Close later closes.
Index::Index(std::string dir, sqlite3* writer) : dir_(std::move(dir)), writer_(writer) {}

Index::~Index() { (void)Close(); }

// With create, makes what is missing and keeps an index already there; without it, a missing file
// or one lacking the expected tables is an error. Either way an older file gains the tables it
// lacks.
zx::Result<std::shared_ptr<Index>> Index::Open(const std::string& dir, bool create) {
  const std::string file = dir + "/index.db";
  if (create) {
    if (auto made = zx::MakeDirs(dir, 0700); !made) return made.error();
    // Made here because the connection is opened without a create flag, and so that the file has
    // mode 0600 from its start. There is no O_TRUNC, so an existing index keeps its contents.
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return zx::Error("failed to create " + file);
    ::close(fd);
  } else if (::access(file.c_str(), F_OK) != 0) {
    return zx::Error("no index at " + dir);
  }
  auto db = OpenConnection(file, true);
  if (!db) return db.error();
  auto fail = [&](zx::Error e) -> zx::Result<std::shared_ptr<Index>> {
    sqlite3_close(*db);
    return e;
  };
  if (!create) {
    // Checked before the schema is run, which would otherwise add the missing tables and make any
    // SQLite file pass for an empty index.
    Stmt check(*db, "SELECT count(*) FROM sqlite_master WHERE name IN ('documents', 'terms')");
    if (!check.ok() || check.Step() != SQLITE_ROW || check.ColumnInt(0) != 2)
      return fail(zx::Error("not an index: " + file));
  }
  // With a write-ahead log, readers go on seeing the last committed state while a write is under
  // way. At NORMAL, a power loss may cost the latest commits but does not corrupt the file.
  if (auto s = Exec(*db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); !s)
    return fail(s.error());
  bool had_names = false;
  {
    // Has to be asked before the schema creates the table, after which an older file could not be
    // told from a current one. For a new file the fill below copies no rows.
    Stmt names(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'names'");
    had_names = names.ok() && names.Step() == SQLITE_ROW && names.ColumnInt(0) == 1;
  }
  if (auto s = Exec(*db, kSchema); !s) return fail(s.error());
  // An index made before names were looked up inside: its names are filled in once.
  if (!had_names)
    if (auto s = Exec(*db, "INSERT INTO names(rowid, name) SELECT rowid, name FROM documents"); !s)
      return fail(s.error());
  std::shared_ptr<Index> index(new Index(dir, *db));
  Stmt gen(*db, "SELECT value FROM settings WHERE key = 'generation'");
  // The counter goes on from the stored value after a restart, so the next generation is still
  // above those stamped on the stored documents.
  if (gen.ok() && gen.Step() == SQLITE_ROW) index->generation_ = gen.ColumnInt(0);
  return index;
}

// Closes the writer, then the idle readers, holding one lock at a time. Later writes find writer_
// null and later reads find closed_ set, and both report that the index is closed. Calling it
// again after a success does nothing more.
zx::Status Index::Close() {
  {
    std::lock_guard lk(write_mu_);
    if (writer_) {
      // SQLite refuses to close a connection with unfinished statements. The pointer is then kept,
      // so Close can be tried again.
      if (sqlite3_close(writer_) != SQLITE_OK) return SqlError(writer_, "failed to close index");
      writer_ = nullptr;
    }
  }
  std::lock_guard lk(read_mu_);
  closed_ = true;
  // Readers lent out at this moment are not in the list; ReturnReader closes them when they come
  // back.
  for (sqlite3* r : readers_) sqlite3_close(r);
  readers_.clear();
  return {};
}

// Lends a connection to one caller, who has to hand it back with ReturnReader on every path,
// errors included.
zx::Result<sqlite3*> Index::TakeReader() const {
  {
    std::lock_guard lk(read_mu_);
    if (closed_) return zx::Error("the index is closed");
    if (!readers_.empty()) {
      sqlite3* db = readers_.back();
      readers_.pop_back();
      return db;
    }
  }
  // Opened after the lock is released, so a slow open does not hold up other readers.
  return OpenConnection(dir_ + "/index.db", false);
}

void Index::ReturnReader(sqlite3* db) const {
  std::lock_guard lk(read_mu_);
  // The 8 limits the idle connections that are kept, not how many may be lent at once; under more
  // load the surplus is closed on return.
  if (closed_ || readers_.size() >= 8) {
    sqlite3_close(db);
    return;
  }
  readers_.push_back(db);
}

zx::Result<uint64_t> Index::DocCount() const {
  auto db = TakeReader();
  if (!db) return db.error();
  zx::Result<uint64_t> out = uint64_t{0};
  {
    // The inner block finalizes the statement before the connection goes back, where another
    // thread may take it at once or ReturnReader may close it.
    Stmt st(*db, "SELECT count(*) FROM documents");
    if (!st.ok() || st.Step() != SQLITE_ROW)
      out = SqlError(*db, "failed to count documents");
    else
      out = static_cast<uint64_t>(st.ColumnInt(0));
  }
  ReturnReader(*db);
  return out;
}

// Writes a batch in one transaction: either all of it is stored or none. The watches' resume
// versions are committed with the changes, so after a restart a stored version does not run ahead
// of the documents that came with it.
zx::Status Index::Apply(const std::vector<IndexOp>& ops, int64_t generation,
                        const std::map<std::string, std::string>& resume_versions) {
  if (ops.empty() && resume_versions.empty()) return {};
  // The last change of each id, in the order of those last changes.
  std::unordered_map<std::string_view, std::size_t> last;
  last.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const IndexOp& op = ops[i];
    const std::string& id = op.kind == IndexOp::Kind::kPut && op.doc ? op.doc->ID : op.id;
    // Later entries overwrite earlier ones. For put A, put B, delete A the map holds B at 1 and A
    // at 2, so the loop below skips the first put, writes B and then deletes A.
    last[id] = i;
  }
  std::lock_guard lk(write_mu_);
  sqlite3* db = writer_;
  if (!db) return zx::Error("the index is closed");
  // A generation of zero or less means the current one, read under the lock because
  // BeginGeneration changes it.
  const int64_t gen = generation > 0 ? generation : generation_;
  // IMMEDIATE takes the write lock at the start, so any wait for another writer happens here and
  // not after part of the batch has been done.
  if (auto s = Exec(db, "BEGIN IMMEDIATE"); !s) return s.error().Wrap("failed to begin a write");
  Stmt find(db, "SELECT rowid, rv FROM documents WHERE id = ?1");
  Stmt mark(db, "UPDATE documents SET gen = ?2 WHERE rowid = ?1");
  Stmt insert(db,
              "INSERT INTO documents(id, namespace, resource_type, name, grp, version, namespaced, "
              "rv, gen, doc) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  Stmt update(db,
              "UPDATE documents SET namespace = ?2, resource_type = ?3, name = ?4, grp = ?5, "
              "version = ?6, namespaced = ?7, rv = ?8, gen = ?9, doc = ?10 WHERE rowid = ?1");
  Stmt remove_doc(db, "DELETE FROM documents WHERE rowid = ?1");
  Stmt remove_terms(db, "DELETE FROM terms WHERE rowid = ?1");
  Stmt remove_name(db, "DELETE FROM names WHERE rowid = ?1");
  Stmt add_name(db, "INSERT INTO names(rowid, name) VALUES(?1, ?2)");
  Stmt add_terms(db,
                 "INSERT INTO terms(rowid, catchall, name, namespace, resourceType) "
                 "VALUES(?1, ?2, ?3, ?4, ?5)");
  Stmt save_rv(db, "INSERT OR REPLACE INTO watch_state(resource_type, rv) VALUES(?1, ?2)");
  auto failed = [&](const std::string& step) -> zx::Status {
    // The error is taken first, as the rollback would replace its text.
    zx::Error e = SqlError(db, step);
    (void)Exec(db, "ROLLBACK");
    return e;
  };
  if (!find.ok() || !mark.ok() || !insert.ok() || !update.ok() || !remove_doc.ok() ||
      !remove_terms.ok() || !remove_name.ok() || !add_name.ok() || !add_terms.ok() || !save_rv.ok())
    return failed("failed to prepare a write");
  for (const auto& [type, rv] : resume_versions) {
    save_rv.Reset();
    if (save_rv.Text(1, type).Text(2, rv).Step() != SQLITE_DONE)
      return failed("failed to store a watch's resourceVersion");
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const IndexOp& op = ops[i];
    // A put without a document is handled as a delete of op.id, just as in the pass above that
    // picked the last changes.
    const bool put = op.kind == IndexOp::Kind::kPut && op.doc;
    const std::string& id = put ? op.doc->ID : op.id;
    if (last[id] != i) continue;
    find.Reset();
    find.Text(1, id);
    int64_t rowid = -1;
    std::string rv;
    if (const int rc = find.Step(); rc == SQLITE_ROW) {
      rowid = find.ColumnInt(0);
      rv = find.ColumnText(1);
    } else if (rc != SQLITE_DONE) {
      return failed("failed to look up a document");
    }
    if (!put) {
      // Deleting an id that is not stored is no error; there is simply nothing to do.
      if (rowid < 0) continue;
      // Nothing in the schema cascades, so the rows in terms and names are deleted here by the
      // same rowid.
      remove_doc.Reset();
      remove_terms.Reset();
      remove_name.Reset();
      if (remove_doc.Int(1, rowid).Step() != SQLITE_DONE ||
          remove_terms.Int(1, rowid).Step() != SQLITE_DONE ||
          remove_name.Int(1, rowid).Step() != SQLITE_DONE)
        return failed("failed to delete a document");
      continue;
    }
    const ResourceDocument& doc = *op.doc;
    // An unchanged document just gets the new generation, so that RemoveUnseen keeps it without
    // its JSON and terms being written again. An empty resourceVersion proves nothing and leads to
    // a full write, as does op.replace.
    if (rowid >= 0 && !op.replace && !doc.ResourceVersion.empty() && rv == doc.ResourceVersion) {
      mark.Reset();
      if (mark.Int(1, rowid).Int(2, gen).Step() != SQLITE_DONE)
        return failed("failed to mark a document");
      continue;
    }
    // Both statements take the same values at places 2 to 10 and differ in the first: the rowid
    // for an update, the id for an insert. Updating in place keeps the rowid that the other two
    // tables refer to.
    Stmt& write = rowid >= 0 ? update : insert;
    write.Reset();
    if (rowid >= 0)
      write.Int(1, rowid);
    else
      write.Text(1, doc.ID);
    write.Text(2, doc.Namespace)
        .Text(3, doc.ResourceType)
        .Text(4, doc.Name)
        .Text(5, doc.Group)
        .Text(6, doc.Version)
        .Int(7, doc.Namespaced ? 1 : 0)
        .Text(8, doc.ResourceVersion)
        .Int(9, gen)
        .Text(10, boost::json::serialize(ToJson(doc)));
    if (write.Step() != SQLITE_DONE) return failed("failed to write a document");
    if (rowid >= 0) {
      // The old entries go first, since the inserts below add rows under the same rowid.
      remove_terms.Reset();
      remove_name.Reset();
      if (remove_terms.Int(1, rowid).Step() != SQLITE_DONE ||
          remove_name.Int(1, rowid).Step() != SQLITE_DONE)
        return failed("failed to replace a document's terms");
    } else {
      // Has to be read before the inserts into names and terms, which change SQLite's last rowid.
      rowid = sqlite3_last_insert_rowid(db);
    }
    add_name.Reset();
    if (add_name.Int(1, rowid).Text(2, doc.Name).Step() != SQLITE_DONE)
      return failed("failed to write a document's name");
    const DocumentTerms terms = TermsOf(doc);
    add_terms.Reset();
    add_terms.Int(1, rowid)
        .Text(2, terms.catchall)
        .Text(3, terms.name)
        .Text(4, terms.ns)
        .Text(5, terms.resource_type);
    if (add_terms.Step() != SQLITE_DONE) return failed("failed to write a document's terms");
  }
  // A commit that fails can leave the transaction open, and the next BEGIN would then fail too;
  // hence the rollback.
  if (auto s = Exec(db, "COMMIT"); !s) {
    (void)Exec(db, "ROLLBACK");
    return s.error().Wrap("failed to commit a write");
  }
  return {};
}

// Starts a new generation. With 4 current, it stores and returns 5; documents then written with 5
// outlive RemoveUnseen(5, ...), while those still at 4 or lower can be removed.
zx::Result<int64_t> Index::BeginGeneration(bool forget_watches) {
  std::lock_guard lk(write_mu_);
  sqlite3* db = writer_;
  if (!db) return zx::Error("the index is closed");
  if (auto s = Exec(db, "BEGIN IMMEDIATE"); !s) return s.error().Wrap("failed to start a rebuild");
  Stmt st(db, "INSERT OR REPLACE INTO settings(key, value) VALUES('generation', ?1)");
  // A rebuild may follow a cluster made anew under the same name: the watches list again
  // rather than resume from versions of a cluster that may be gone.
  if (!st.ok() || st.Int(1, generation_ + 1).Step() != SQLITE_DONE ||
      (forget_watches && !Exec(db, "DELETE FROM watch_state"))) {
    zx::Error e = SqlError(db, "failed to start a rebuild");
    (void)Exec(db, "ROLLBACK");
    return e;
  }
  if (auto s = Exec(db, "COMMIT"); !s) {
    (void)Exec(db, "ROLLBACK");
    return s.error().Wrap("failed to start a rebuild");
  }
  // The number in memory moves after the commit, so a failure leaves it equal to the stored one.
  return ++generation_;
}

// Deletes the documents of the given types that carry a lower generation. Types not in the set are
// left alone, so a caller can leave out a type it could not list completely. The types are
// compared in the letter case in which the documents were stored.
zx::Result<uint64_t> Index::RemoveUnseen(int64_t generation,
                                         const std::set<std::string>& resource_types,
                                         const std::vector<std::string>& namespaces) {
  std::lock_guard lk(write_mu_);
  sqlite3* db = writer_;
  if (!db) return zx::Error("the index is closed");
  if (auto s = Exec(db, "BEGIN IMMEDIATE"); !s) return s.error().Wrap("failed to begin a write");
  std::set<std::string> ns_set(namespaces.begin(), namespaces.end());
  Stmt find(db,
            "SELECT rowid, namespaced, namespace FROM documents WHERE resource_type = ?1 AND gen < "
            "?2");
  Stmt remove_doc(db, "DELETE FROM documents WHERE rowid = ?1");
  Stmt remove_terms(db, "DELETE FROM terms WHERE rowid = ?1");
  Stmt remove_name(db, "DELETE FROM names WHERE rowid = ?1");
  auto failed = [&](const std::string& step) -> zx::Result<uint64_t> {
    zx::Error e = SqlError(db, step);
    (void)Exec(db, "ROLLBACK");
    return e;
  };
  if (!find.ok() || !remove_doc.ok() || !remove_terms.ok() || !remove_name.ok())
    return failed("failed to prepare the removal");
  uint64_t removed = 0;
  for (const auto& type : resource_types) {
    // The rowids are collected before anything is deleted, so the query does not walk a table that
    // is changing under it.
    std::vector<int64_t> rows;
    find.Reset();
    find.Text(1, type).Int(2, generation);
    int rc;
    while ((rc = find.Step()) == SQLITE_ROW) {
      // With namespaces given, a namespaced document outside them is kept, since not being seen
      // there says nothing about it. Documents without a namespace scope are still removed, and an
      // empty list covers every namespace.
      if (!ns_set.empty() && find.ColumnInt(1) != 0 && !ns_set.count(find.ColumnText(2))) continue;
      rows.push_back(find.ColumnInt(0));
    }
    if (rc != SQLITE_DONE) return failed("failed to find unseen documents");
    for (int64_t row : rows) {
      remove_doc.Reset();
      remove_terms.Reset();
      remove_name.Reset();
      if (remove_doc.Int(1, row).Step() != SQLITE_DONE ||
          remove_terms.Int(1, row).Step() != SQLITE_DONE ||
          remove_name.Int(1, row).Step() != SQLITE_DONE)
        return failed("failed to remove an unseen document");
      ++removed;
    }
  }
  if (auto s = Exec(db, "COMMIT"); !s) {
    (void)Exec(db, "ROLLBACK");
    return s.error().Wrap("failed to commit the removal");
  }
  return removed;
}

// Gives each document's id with its namespace, for the type exactly as spelled in the documents.
zx::Result<std::map<std::string, std::string>> Index::IdsOfType(
    const std::string& resource_type) const {
  auto db = TakeReader();
  if (!db) return db.error();
  zx::Result<std::map<std::string, std::string>> out = std::map<std::string, std::string>{};
  {
    Stmt st(*db, "SELECT id, namespace FROM documents WHERE resource_type = ?1");
    if (!st.ok()) {
      out = SqlError(*db, "failed to read ids");
    } else {
      st.Text(1, resource_type);
      int rc;
      while ((rc = st.Step()) == SQLITE_ROW) out->emplace(st.ColumnText(0), st.ColumnText(1));
      // An error partway replaces what was read so far, so a partial list is not taken for the
      // full one.
      if (rc != SQLITE_DONE) out = SqlError(*db, "failed to read ids");
    }
  }
  ReturnReader(*db);
  return out;
}

zx::Result<std::map<std::string, std::string>> Index::ResumeVersions() const {
  auto db = TakeReader();
  if (!db) return db.error();
  zx::Result<std::map<std::string, std::string>> out = std::map<std::string, std::string>{};
  {
    Stmt st(*db, "SELECT resource_type, rv FROM watch_state");
    // Starting from an error code lets the one check after the loop cover a failed prepare as
    // well.
    int rc = SQLITE_ERROR;
    if (st.ok())
      while ((rc = st.Step()) == SQLITE_ROW) (*out)[st.ColumnText(0)] = st.ColumnText(1);
    if (rc != SQLITE_DONE) out = SqlError(*db, "failed to read the watches' resourceVersions");
  }
  ReturnReader(*db);
  return out;
}

// Ties the stored resume versions to one cluster by its uid. Returns true when they were dropped
// as belonging, or possibly belonging, to another cluster, and false when the uid is already
// stored, is the first one on an index without such versions, or is empty and so tells nothing.
zx::Result<bool> Index::AdoptClusterIdentity(const std::string& uid) {
  if (uid.empty()) return false;
  std::lock_guard lk(write_mu_);
  sqlite3* db = writer_;
  if (!db) return zx::Error("the index is closed");
  if (auto s = Exec(db, "BEGIN IMMEDIATE"); !s) return s.error().Wrap("failed to begin a write");
  auto failed = [&]() -> zx::Result<bool> {
    zx::Error e = SqlError(db, "failed to record the cluster's identity");
    (void)Exec(db, "ROLLBACK");
    return e;
  };
  std::optional<std::string> stored;
  {
    Stmt st(db, "SELECT value FROM cluster WHERE key = 'uid'");
    if (!st.ok()) return failed();
    const int rc = st.Step();
    if (rc == SQLITE_ROW)
      stored = st.ColumnText(0);
    else if (rc != SQLITE_DONE)
      return failed();
  }
  bool resumable = false;
  {
    Stmt st(db, "SELECT count(*) FROM watch_state");
    if (!st.ok() || st.Step() != SQLITE_ROW) return failed();
    resumable = st.ColumnInt(0) > 0;
  }
  if (stored == uid) {
    (void)Exec(db, "ROLLBACK");
    return false;
  }
  // A different stored uid means another cluster. With none stored, any resume versions are of
  // unknown origin and are treated the same way; without versions there is nothing to drop.
  const bool other = stored ? true : resumable;
  Stmt save(db, "INSERT OR REPLACE INTO cluster(key, value) VALUES('uid', ?1)");
  if (!save.ok() || save.Text(1, uid).Step() != SQLITE_DONE) return failed();
  // In the same transaction as the uid: were the uid stored alone and the process stopped, the
  // next call would find it equal and keep the other cluster's versions.
  if (other && !Exec(db, "DELETE FROM watch_state")) return failed();
  if (auto s = Exec(db, "COMMIT"); !s) {
    (void)Exec(db, "ROLLBACK");
    return s.error().Wrap("failed to record the cluster's identity");
  }
  return other;
}

// These texts are stored in the index file and LastBuild compares against them, so changing one
// makes existing records unreadable. An unknown phase is stored as an empty text.
std::string_view PhaseName(BuildRecord::Phase phase) {
  switch (phase) {
    case BuildRecord::Phase::kBuilding:
      return "building";
    case BuildRecord::Phase::kComplete:
      return "complete";
    case BuildRecord::Phase::kFailed:
      return "failed";
    case BuildRecord::Phase::kUnknown:
      break;
  }
  return "";
}

// Reads back what RecordBuild stored. An index without a record gives a default BuildRecord, not
// an error.
zx::Result<BuildRecord> Index::LastBuild() const {
  auto db = TakeReader();
  if (!db) return db.error();
  zx::Result<BuildRecord> out = BuildRecord{};
  {
    // The keys are listed because the same table also holds the cluster's uid, which must not be
    // taken for a phase.
    Stmt st(*db,
            "SELECT key, value FROM cluster WHERE key IN ('build', 'build_reason', "
            "'build_options')");
    int rc = SQLITE_ERROR;
    if (st.ok())
      while ((rc = st.Step()) == SQLITE_ROW) {
        const std::string key = st.ColumnText(0), value = st.ColumnText(1);
        if (key == "build_reason") {
          out->reason = value;
        } else if (key == "build_options") {
          out->options = value;
        } else {
          // A stored text that matches none of the three leaves the phase at its default.
          for (auto p : {BuildRecord::Phase::kBuilding, BuildRecord::Phase::kComplete,
                         BuildRecord::Phase::kFailed})
            if (value == PhaseName(p)) out->phase = p;
        }
      }
    if (rc != SQLITE_DONE) out = SqlError(*db, "failed to read the last build");
  }
  ReturnReader(*db);
  return out;
}

zx::Status Index::RecordBuild(const BuildRecord& record) {
  std::lock_guard lk(write_mu_);
  sqlite3* db = writer_;
  if (!db) return zx::Error("the index is closed");
  if (auto s = Exec(db, "BEGIN IMMEDIATE"); !s) return s.error().Wrap("failed to begin a write");
  Stmt save(db, "INSERT OR REPLACE INTO cluster(key, value) VALUES(?1, ?2)");
  // The three rows are written in one transaction, so a phase is not read beside the reason or
  // options of another run.
  const std::pair<const char*, std::string> rows[] = {
      {"build", std::string(PhaseName(record.phase))},
      {"build_reason", record.reason},
      {"build_options", record.options}};
  for (const auto& [key, value] : rows) {
    save.Reset();
    if (!save.ok() || save.Text(1, key).Text(2, value).Step() != SQLITE_DONE) {
      zx::Error e = SqlError(db, "failed to record the build");
      (void)Exec(db, "ROLLBACK");
      return e;
    }
  }
  if (auto s = Exec(db, "COMMIT"); !s) {
    (void)Exec(db, "ROLLBACK");
    return s.error().Wrap("failed to record the build");
  }
  return {};
}

// Has SQLite check the file's structure. It reports damage in two ways, both handled here: rows
// describing the problems, or a query that fails because the file cannot be read.
zx::Status Index::CheckFile() const {
  auto db = TakeReader();
  if (!db) return db.error();
  zx::Status out;
  {
    Stmt st(*db, "PRAGMA quick_check");
    std::string problems;
    int rc = SQLITE_ERROR;
    if (st.ok())
      while ((rc = st.Step()) == SQLITE_ROW) {
        std::string line = st.ColumnText(0);
        // A sound file gives the single row "ok"; any other row describes a problem, and these are
        // joined into one message.
        if (line == "ok") continue;
        if (!problems.empty()) problems += "; ";
        problems += line;
      }
    if (rc != SQLITE_DONE)
      out = SqlError(*db, "the index file is damaged");
    else if (!problems.empty())
      out = zx::Error("the index file is damaged: " + problems);
  }
  ReturnReader(*db);
  return out;
}

// There are three answers: no value when nothing was ever stored, an empty list when every
// namespace is followed, and otherwise the namespaces in sorted order.
zx::Result<std::optional<std::vector<std::string>>> Index::FollowedNamespaces() const {
  auto db = TakeReader();
  if (!db) return db.error();
  std::vector<std::string> rows;
  zx::Status read;
  {
    Stmt st(*db, "SELECT namespace FROM followed ORDER BY namespace");
    int rc = SQLITE_ERROR;
    if (st.ok())
      while ((rc = st.Step()) == SQLITE_ROW) rows.push_back(st.ColumnText(0));
    if (rc != SQLITE_DONE) read = SqlError(*db, "failed to read the followed namespaces");
  }
  ReturnReader(*db);
  if (!read) return read.error();
  // SetFollowedNamespaces writes at least one row, so an empty table means it has not been called
  // with success on this index.
  if (rows.empty()) return std::optional<std::vector<std::string>>();
  if (std::find(rows.begin(), rows.end(), kEveryNamespace) != rows.end())
    return std::optional<std::vector<std::string>>(std::vector<std::string>{});
  return std::optional<std::vector<std::string>>(std::move(rows));
}

zx::Status Index::SetFollowedNamespaces(const std::vector<std::string>& namespaces) {
  std::lock_guard lk(write_mu_);
  sqlite3* db = writer_;
  if (!db) return zx::Error("the index is closed");
  if (auto s = Exec(db, "BEGIN IMMEDIATE"); !s) return s.error().Wrap("failed to begin a write");
  Stmt add(db, "INSERT OR IGNORE INTO followed(namespace) VALUES(?1)");
  auto failed = [&]() -> zx::Status {
    zx::Error e = SqlError(db, "failed to store the followed namespaces");
    (void)Exec(db, "ROLLBACK");
    return e;
  };
  // The new list replaces the old one within the transaction, so a failure later on brings the old
  // list back.
  if (!add.ok() || !Exec(db, "DELETE FROM followed")) return failed();
  std::vector<std::string> rows = namespaces;
  // An empty list gets a row of its own, which keeps "every namespace" apart from "not stored
  // yet". Duplicates in a given list are dropped by INSERT OR IGNORE.
  if (rows.empty()) rows.push_back(kEveryNamespace);
  for (const auto& ns : rows) {
    add.Reset();
    if (add.Text(1, ns).Step() != SQLITE_DONE) return failed();
  }
  if (auto s = Exec(db, "COMMIT"); !s) {
    (void)Exec(db, "ROLLBACK");
    return s.error().Wrap("failed to commit the followed namespaces");
  }
  return {};
}

// Looks for candidates by name first, then for documents holding every term, then for those
// holding some, moving on while there are fewer candidates than the limit. The candidates are
// ranked together and the best are read in full. An error at any step replaces the whole result.
zx::Result<std::vector<search::SearchResult>> Index::Search(const IndexQuery& query) const {
  std::vector<search::SearchResult> hits;
  if (query.matches_nothing || Unmatchable(query.namespaces)) return hits;
  // AnyOf would leave out a type with a space, and the search would then run without the filter.
  if (!query.resource_type.empty() && HasSpace(query.resource_type)) return hits;
  const std::string match = MatchText(query);
  const int limit = query.limit > 0 ? query.limit : 50;
  auto db = TakeReader();
  if (!db) return db.error();
  zx::Result<std::vector<search::SearchResult>> out = std::move(hits);
  // The members of SearchResult are in another order than the columns, so both queries that use
  // this must select namespace, resource_type, name, grp, version and namespaced in that order.
  auto read = [&](Stmt& st) {
    out->push_back(search::SearchResult{st.ColumnText(0), st.ColumnText(3), st.ColumnText(4),
                                        st.ColumnText(1), st.ColumnText(2), st.ColumnInt(5) != 0});
  };
  // With neither terms nor filters to match, the first documents by rowid are returned unranked.
  if (match.empty()) {
    Stmt st(*db,
            "SELECT namespace, resource_type, name, grp, version, namespaced FROM documents "
            "ORDER BY rowid LIMIT ?1");
    if (!st.ok()) {
      out = SqlError(*db, "failed to prepare the query");
    } else {
      st.Int(1, limit);
      int rc;
      while ((rc = st.Step()) == SQLITE_ROW) read(st);
      if (rc != SQLITE_DONE) out = SqlError(*db, "failed to run the query");
    }
    ReturnReader(*db);
    return out;
  }
  // Every candidate once, with what ranks it.
  const TypedName typed(query.typed);
  // The name lookups do not go through the MATCH expression, so its type and namespace filters are
  // applied again to each candidate.
  const std::string type_filter = LowerText(query.resource_type);
  const std::set<std::string> ns_filter(query.namespaces.begin(), query.namespaces.end());
  std::vector<Ranked> pool;
  std::unordered_map<int64_t, std::size_t> at;  // rowid to its place in pool
  // Adds a candidate read as (rowid, name, namespace, resource_type, ...); false when the
  // query's filters leave it out or, for `names_only`, when its name does not answer.
  auto add = [&](Stmt& st, int group, bool names_only) -> Ranked* {
    const int64_t rowid = st.ColumnInt(0);
    if (auto it = at.find(rowid); it != at.end()) {
      Ranked& r = pool[it->second];
      // A document found twice keeps one entry, with the better of its groups.
      r.group = std::min(r.group, group);
      return &r;
    }
    const std::string name = st.ColumnText(1), ns = st.ColumnText(2), type = st.ColumnText(3);
    if (!type_filter.empty() && LowerText(type) != type_filter) return nullptr;
    if (!ns_filter.empty() && !ns_filter.count(ns)) return nullptr;
    const NameRank rank = RankOf(typed, name, ns, type);
    if (names_only && rank.match == NameMatch::kNone) return nullptr;
    at.emplace(rowid, pool.size());
    pool.push_back(Ranked{rowid, rank, group, 0});
    // The pointer holds until the next candidate is added, as the vector may then move its
    // entries.
    return &pool.back();
  };
  zx::Status status;
  auto run = [&](Stmt& st, const std::function<void()>& row) -> zx::Status {
    if (!st.ok()) return SqlError(*db, "failed to prepare the query");
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) row();
    if (rc != SQLITE_DONE) return SqlError(*db, "failed to run the query");
    return {};
  };
  // Names that begin with a word typed (a range of the name index) or hold it (the trigram
  // table, from three characters on): found even when the words are stop words or sit inside
  // another word, which the terms never hold.
  std::size_t words = 0;
  for (const std::string& word : typed.words()) {
    // Each word can cost two queries, so their number is capped; an earlier failure ends the loop
    // as well.
    if (!status || ++words > kNameWords) break;
    std::string upper = word;
    // The end of the range is the word with its last byte raised by one: "web" covers the names
    // from "web" up to but not including "wec", in any letter case. A last byte of 0xFF cannot be
    // raised, so that lookup is skipped.
    if (static_cast<unsigned char>(upper.back()) < 0xFF) {
      upper.back() = static_cast<char>(upper.back() + 1);
      Stmt st(*db,
              "SELECT rowid, name, namespace, resource_type FROM documents WHERE name >= ?1 "
              "COLLATE NOCASE AND name < ?2 COLLATE NOCASE LIMIT ?3");
      if (st.ok()) st.Text(1, word).Text(2, upper).Int(3, kRankedCandidates);
      status = run(st, [&] { add(st, 0, true); });
    }
    // The trigram table indexes runs of three characters; a shorter pattern could not use it and
    // would read every name.
    if (status && word.size() >= 3) {
      // "%" and "_" typed make the pattern wider, never narrower: every name is checked again.
      Stmt st(*db,
              "SELECT d.rowid, d.name, d.namespace, d.resource_type FROM names n JOIN documents d "
              "ON d.rowid = n.rowid WHERE n.name LIKE ?1 LIMIT ?2");
      if (st.ok()) st.Text(1, "%" + word + "%").Int(2, kHeldCandidates);
      status = run(st, [&] { add(st, 0, true); });
    }
  }
  const std::size_t by_name = pool.size();
  // The documents that hold the query's terms, each group the first kRankedCandidates by rowid
  // with their terms, ranked by bm25 over those candidates.
  std::vector<Candidate> scored;
  auto gather = [&](const std::string& text, int group) -> zx::Status {
    Stmt st(*db,
            "SELECT t.rowid, d.name, d.namespace, d.resource_type, t.catchall FROM terms t JOIN "
            "documents d ON d.rowid = t.rowid WHERE t.terms MATCH ?1 LIMIT ?2");
    if (st.ok()) st.Text(1, text).Int(2, kRankedCandidates);
    return run(st, [&] {
      // A document already in the pool keeps its place and takes no bm25 score. On the second pass
      // this also keeps those that hold every term out of the group that holds some.
      if (at.count(st.ColumnInt(0))) return;
      if (Ranked* r = add(st, group, false))
        scored.push_back(Candidate{r->rowid, st.ColumnText(4), 0});
    });
  };
  const std::string every = MatchText(query, true);
  // Once the name lookups fill the limit, the term lookups are not run at all.
  if (status && by_name < static_cast<std::size_t>(limit)) status = gather(every, 1);
  // The looser expression is tried while places are left, and not when it equals the strict one,
  // as it does if each word is a single term.
  if (status && every != match && pool.size() < static_cast<std::size_t>(limit))
    status = gather(match, 2);
  std::vector<int64_t> order;
  if (status) {
    RankBm25(query, scored);
    // The scores are copied in before the sort, because sorting moves the entries and the places
    // noted in `at` no longer hold.
    for (const auto& c : scored) pool[at[c.rowid]].score = c.score;
    // Names first; among the others, the group of terms before the rest (an Event that holds
    // every term before an object that holds some).
    auto before = [](const Ranked& a, const Ranked& b) {
      // The kind of name match decides first. For two documents whose names do not answer, one
      // holding every term with score 0.4 comes before one holding some with 3.1. Then come the
      // rest of the name rank and the score, and the rowid last, so that ties have a fixed order.
      if (a.rank.match != b.rank.match) return a.rank.match < b.rank.match;
      if (a.rank.match == NameMatch::kNone && a.group != b.group) return a.group < b.group;
      if (a.rank != b.rank) return a.rank < b.rank;
      return a.score != b.score ? a.score > b.score : a.rowid < b.rowid;
    };
    const std::size_t n = std::min(pool.size(), static_cast<std::size_t>(limit));
    // Sorts just the entries that will be returned; the rest of the pool stays in no particular
    // order.
    std::partial_sort(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(n), pool.end(),
                      before);
    for (std::size_t i = 0; i < n; ++i) order.push_back(pool[i].rowid);
  }
  if (status) {
    Stmt st(*db,
            "SELECT namespace, resource_type, name, grp, version, namespaced FROM documents "
            "WHERE rowid = ?1");
    if (!st.ok()) status = SqlError(*db, "failed to prepare the query");
    // The pool holds just what ranking needs, so the hits are read here by rowid in their ranked
    // order.
    for (std::size_t i = 0; status && i < order.size(); ++i) {
      st.Reset();
      st.Int(1, order[i]);
      // Another thread may have deleted the document since it was ranked. Its row is then missing,
      // and the result is one hit shorter rather than an error.
      const int rc = st.Step();
      if (rc == SQLITE_ROW)
        read(st);
      else if (rc != SQLITE_DONE)
        status = SqlError(*db, "failed to read a hit");
    }
  }
  if (!status) out = status.error();
  ReturnReader(*db);
  return out;
}

}  // namespace zephranox::searchindex
