#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/search/search.h"
#include "pkg/searchindex/document.h"
#include "zx/base/result.h"

struct sqlite3;

// One cluster's full-text index: the file index.db (SQLite in WAL mode) in the cluster's
// folder, holding a documents table (the document JSON under its id, with the members a hit
// needs) and an FTS5 table of analysed terms (a catch-all column, name, namespace and
// resourceType) whose tokenizer splits at spaces only, so that it stores exactly the terms
// the analyser made, with prefix indexes of 1 to 3 characters for type-ahead, and a trigram
// table of the names for the words typed inside a name. It also keeps
// what its watchers need to go on after a restart: the resourceVersion each type's watch had
// reached, and the namespaces it follows. One writer at a time, readers in parallel.
// Thread-safe.
namespace zephranox::searchindex {

// One change of a write.
struct IndexOp {
  enum class Kind { kPut, kDelete } kind = Kind::kPut;
  std::string id;                       // kDelete
  std::optional<ResourceDocument> doc;  // kPut
  // kPut: written even when a document of the same id and resourceVersion is stored.
  bool replace = false;
};

// A query of the index, built as code: every term is one FTS5 phrase.
struct IndexQuery {
  // Each inner list is one query word: any of its terms suffices. Words are joined by AND.
  std::vector<std::vector<std::string>> words;
  std::string resource_type;            // a keyword, compared without case; empty: any
  std::vector<std::string> namespaces;  // keywords, any of them; empty: any
  int limit = 50;
  // The last term of the last word matches every term it begins (typing finds as it goes).
  bool prefix_last = false;
  // That last term is a stop word and other terms are given: as a prefix it only ranks the
  // documents that have it first, as the index holds no stop word to match the word itself.
  bool last_term_optional = false;
  // The query had words but every one analysed to nothing: it matches no document.
  bool matches_nothing = false;
  // The query as typed: documents whose names answer it rank first (see name_rank.h).
  std::string typed;
};

// What the last bulk run of an index came to. It is kept in the index file, written before the
// run writes its first document, so that a run cut short (the service killed, the machine off)
// is known as unfinished at the next start.
struct BuildRecord {
  enum class Phase {
    kUnknown,   // an index made before runs were recorded
    kBuilding,  // begun and not ended: still running, or cut short
    kComplete,
    kFailed,
  };
  Phase phase = Phase::kUnknown;
  std::string reason;   // kFailed: why
  std::string options;  // the run's options (JSON), for a run begun again
};
std::string_view PhaseName(BuildRecord::Phase phase);

// The FTS5 MATCH text of a query; empty when it matches every document. With `every_term`,
// each term of each word must occur, not just one per word. Never fails: terms are quoted with
// '"' doubled, so no text of a request changes the query's structure.
std::string MatchText(const IndexQuery& query, bool every_term = false);

class Index {
 public:
  // Opens <dir>/index.db, creating it when `create` (the folder 0700, the file 0600); an
  // existing file that is not an index fails.
  static zx::Result<std::shared_ptr<Index>> Open(const std::string& dir, bool create);
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  const std::string& dir() const { return dir_; }

  // Closes the connections; later calls fail.
  zx::Status Close();

  zx::Result<uint64_t> DocCount() const;

  // Applies the changes in one transaction; for an id only its last change counts. A put of a
  // document whose id and resourceVersion are stored already only marks it seen. `generation`
  // marks the documents written (0: the current one). `resume_versions` (resource type to
  // resourceVersion) is stored in the same transaction, so a stored version never runs ahead
  // of the documents.
  zx::Status Apply(const std::vector<IndexOp>& ops, int64_t generation = 0,
                   const std::map<std::string, std::string>& resume_versions = {});

  // A bulk run's generation: documents it writes carry it. With `forget_watches` (a rebuild)
  // it also forgets every stored resourceVersion, so that the watches started after the
  // rebuild list afresh.
  zx::Result<int64_t> BeginGeneration(bool forget_watches = true);
  // Removes, in one transaction, the documents of `resource_types` (and, for namespaced
  // types, of `namespaces` when given) that carry an older generation than `generation`.
  zx::Result<uint64_t> RemoveUnseen(int64_t generation, const std::set<std::string>& resource_types,
                                    const std::vector<std::string>& namespaces);

  // The stored ids of one type with their namespaces (for a watcher's re-list).
  zx::Result<std::map<std::string, std::string>> IdsOfType(const std::string& resource_type) const;

  // The resourceVersion each type's watch had reached, by resource type.
  zx::Result<std::map<std::string, std::string>> ResumeVersions() const;
  // Records `uid` (the cluster's kube-system namespace uid) as the cluster the index follows,
  // in one transaction. True when the index held another cluster's past: a different uid was
  // recorded, or watches had stored versions before any uid was (an index older than the
  // check); the stored versions are then forgotten, so that every watch lists again. An empty
  // `uid` (the cluster does not say) changes nothing and gives false.
  zx::Result<bool> AdoptClusterIdentity(const std::string& uid);

  zx::Result<BuildRecord> LastBuild() const;
  zx::Status RecordBuild(const BuildRecord& record);
  // Whether the file is sound (SQLite's quick check): the error says what is damaged.
  zx::Status CheckFile() const;

  // The namespaces the watchers follow: empty for every namespace; none when never recorded.
  zx::Result<std::optional<std::vector<std::string>>> FollowedNamespaces() const;
  zx::Status SetFollowedNamespaces(const std::vector<std::string>& namespaces);

  // The hits by relevance: documents whose names answer what was typed first (named so, then
  // beginning with it, then holding it; objects before Events, shorter names first), then those
  // that hold every term of the query, then those that hold some, each group by bm25. A query
  // with words ranks at most kRankedCandidates candidates of each look-up (names by a word's
  // prefix, each group of terms; kHeldCandidates of the names holding a word), so that a word that
  // matches most of the index costs no more than a rarer one; names are looked up for the first
  // kNameWords words. Without words: in rowid order.
  zx::Result<std::vector<search::SearchResult>> Search(const IndexQuery& query) const;
  static constexpr int kRankedCandidates = 2000;
  // Names that hold a word rank below those that begin with it: fewer of them are looked at.
  static constexpr int kHeldCandidates = 500;
  static constexpr std::size_t kNameWords = 4;

 private:
  Index(std::string dir, sqlite3* writer);
  // A reader connection from the pool (or a new one); given back by ReturnReader.
  zx::Result<sqlite3*> TakeReader() const;
  void ReturnReader(sqlite3* db) const;

  const std::string dir_;
  mutable std::mutex write_mu_;
  sqlite3* writer_ = nullptr;  // guarded by write_mu_
  int64_t generation_ = 0;     // guarded by write_mu_
  mutable std::mutex read_mu_;
  mutable std::vector<sqlite3*> readers_;  // guarded by read_mu_
  mutable bool closed_ = false;            // guarded by read_mu_
};

}  // namespace zephranox::searchindex
