/*
 * Reads the text of a chart repository's index into flat lists of chart names and versions, and
 * stores an index in the cache. ParseIndex feeds the parser's events to a handler that keeps a
 * stack with one frame for each open map or list; the depth of the stack and the keys on it tell
 * which scalars to keep. StoreIndex parses first, so bytes that ParseIndex refuses never reach the
 * cache.
 */
#include "zx/helm/index.h"

#include <sstream>
#include <vector>
#include "zx/base/atomic_file.h"
#include "zx/helm/settings.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

namespace zx::helm {
namespace {

// The index is read from the YAML parser's events, keeping only what a listing needs: a large
// index (tens of thousands of versions) never becomes a tree of nodes.
class IndexReader : public YAML::EventHandler {
 public:
  explicit IndexReader(Index& index) : index_(index) {}

  std::string api_version;
  bool entries_not_map = false;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  // A null or an alias still fills a key or value position, so it is passed on as an empty text to
  // keep want_key in step.
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { Value(""); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { Value(""); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string& value) override {
    Value(value);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    Open(false);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    Open(true);
  }
  void OnMapEnd() override { Close(); }

 private:
  // One open map or list. In a map, want_key flips between key and value, and `key` is the one
  // whose value is being read; a list uses neither.
  struct Frame {
    bool is_map;
    bool want_key = true;
    std::string key;
  };

  bool InEntries() const {
    return !stack_.empty() && stack_[0].is_map && stack_[0].key == "entries";
  }

  void Value(const std::string& value) {
    if (stack_.empty()) return;
    Frame& f = stack_.back();
    if (f.is_map && f.want_key) {
      f.key = value;
      f.want_key = false;
      if (stack_.size() == 2 && InEntries()) index_.charts.push_back(value);
      return;
    }
    if (stack_.size() == 1 && f.key == "apiVersion") api_version = value;
    // A null arrives here as an empty text, so a bare `entries:` passes as an index without
    // charts, while `entries: abc` is refused.
    if (stack_.size() == 1 && f.key == "entries" && !value.empty()) entries_not_map = true;
    // For `entries: {web: [{version: 1.2.0}]}` the open frames are the document, the entries map,
    // web's list and the version's map: four. Deeper members of the same name, such as a
    // dependency's `version`, have more frames and are passed over.
    if (stack_.size() == 4 && InEntries() && version_) {
      if (f.key == "version") version_->version = value;
      if (f.key == "appVersion") version_->app_version = value;
      if (f.key == "description") version_->description = value;
    }
    if (f.is_map) f.want_key = true;
  }

  void Open(bool is_map) {
    if (!stack_.empty() && stack_.back().is_map && stack_.back().want_key) {
      // A complex key: read through it as a value of no interest.
      stack_.back().want_key = false;
    }
    if (stack_.size() == 1 && InEntries() && !is_map) entries_not_map = true;
    if (is_map && stack_.size() == 3 && InEntries() && !stack_[2].is_map) {
      index_.versions.push_back(ChartVersion{stack_[1].key, "", "", ""});
      version_ = &index_.versions.back();
    }
    stack_.push_back(Frame{is_map});
  }

  void Close() {
    if (stack_.size() == 4) version_ = nullptr;
    stack_.pop_back();
    if (!stack_.empty() && stack_.back().is_map) stack_.back().want_key = true;
  }

  Index& index_;
  std::vector<Frame> stack_;
  ChartVersion* version_ = nullptr;  // the version being read (versions_ does not grow meanwhile)
};

}  // namespace

Result<Index> ParseIndex(std::string_view text) {
  Index index;
  IndexReader reader(index);
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    parser.HandleNextDocument(reader);
  } catch (const YAML::Exception& e) {
    return Error(std::string("error converting YAML to JSON: ") + e.what());
  }
  // An empty text, or a document that is not a map, ends up here too, since neither sets
  // api_version.
  if (reader.api_version.empty()) return Error("no API version specified");
  if (reader.entries_not_map) return Error("index: \"entries\" is not a map");
  return index;
}

Status StoreIndex(const std::string& repository_cache, const std::string& name,
                  std::string_view bytes) {
  auto index = ParseIndex(bytes);
  if (!index) return index.error();
  if (Status s = MakeDirs(repository_cache, 0755); !s) return s;
  std::string names;
  for (const auto& c : index->charts) names += c + "\n";
  // The names go first: when they cannot be written, the cached index file is left as it was.
  if (Status s = WriteFileAtomic(ChartsFilePath(repository_cache, name), names, {.mode = 0644}); !s)
    return s;
  return WriteFileAtomic(IndexFilePath(repository_cache, name), bytes, {.mode = 0644});
}

}  // namespace zx::helm
