// ResourceClient's List and ListAll: a listing parsed as its body arrives, into an arena of its
// own, page after page.

#include "zx/kube/rest_client.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

namespace zx::kube {
namespace json = boost::json;

namespace {

// The memory of one listing. While the list is parsed its values are carved from a few large
// blocks: a list of pods is millions of small values, and a heap header for each would cost more
// than a third of the tree. Seal() ends that phase once the list is complete: the blocks stay
// until the last value of the list is gone, frees inside them do nothing, and later allocations
// (a caller that copies or grows a listed object) come from the heap. A sealed arena is never
// written again, so listed objects may be copied from several threads.
//
// The items of a list repeat the same few dozen keys: each distinct key is stored once and every
// pair with that key points at it. Keys never change in place and nothing inside the arena is
// ever freed, so sharing them is safe; a copy of a pair still gets a key of its own.
class ListArena final : public json::memory_resource {
 public:
  // A new arena, owned by the storage pointer that comes with it.
  static std::pair<json::storage_ptr, ListArena*> Make() {
    ListArena* arena = nullptr;
    json::storage_ptr sp = json::make_shared_resource<ListArena>(&arena);
    return {std::move(sp), arena};
  }
  // (Public for make_shared_resource, which keeps the arena as a member of its own.)
  explicit ListArena(ListArena** self) { *self = this; }
  ListArena(const ListArena&) = delete;
  ListArena& operator=(const ListArena&) = delete;
  ~ListArena() override {
    for (auto& [begin, size] : blocks_) FreeBlock(begin, size);
  }

  void Seal() {
    std::sort(blocks_.begin(), blocks_.end());
    sealed_ = true;
    std::vector<std::string_view>().swap(keys_);
  }

  // The next allocation of one-byte alignment is for `key` (the parser copies it in at once).
  void ExpectKey(std::string_view key) {
    next_key_ = key;
    expecting_key_ = true;
  }

 private:
  static constexpr std::size_t kFirstBlock = 64 * 1024;
  // Items whose keys are all their own (a ConfigMap's data, say) would grow the table without
  // end; past this many keys the table takes no new ones, and those keys are stored as they come.
  static constexpr std::size_t kMostSharedKeys = 4096;
  static constexpr std::size_t kLargestBlock = 32 * 1024 * 1024;
  // Blocks from kHugeBlock on are mapped in huge pages where the system offers them: a large
  // list fills tens of thousands of small pages otherwise, each a fault of its own. (A smaller
  // list keeps small pages: the huge page its last block reached would be a large part of it.)
  static constexpr std::size_t kHugePage = 2 * 1024 * 1024;
  static constexpr std::size_t kHugeBlock = 4 * kHugePage;
  // The shared keys' table: open addressing, a power of two twice the keys it may hold.
  static constexpr std::size_t kKeySlots = 2 * kMostSharedKeys;
  static_assert((kKeySlots & (kKeySlots - 1)) == 0);
  // Object tables ask for the default alignment (16), but no type of a JSON tree needs more than
  // 8; giving them 8 saves 8 bytes of padding a table.
  static constexpr std::size_t kTreeAlign = 8;
  static_assert(alignof(json::key_value_pair) <= kTreeAlign && alignof(json::value) <= kTreeAlign);

  void* do_allocate(std::size_t n, std::size_t align) override {
    if (sealed_)
      return align > __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? ::operator new(n, std::align_val_t(align))
                                                      : ::operator new(n);
    if (align == 1 && expecting_key_) {
      expecting_key_ = false;
      if (n == next_key_.size() + 1) return SharedKey(next_key_);
    }
    return Carve(n, align);
  }

  // The stored copy of `key` (with its terminating zero), made on first sight.
  char* SharedKey(std::string_view key) {
    if (keys_.empty()) keys_.resize(kKeySlots);
    std::size_t slot = Hash(key) & (kKeySlots - 1);
    for (;; slot = (slot + 1) & (kKeySlots - 1)) {
      std::string_view& known = keys_[slot];
      if (known.data() == nullptr) break;
      if (known == key) return const_cast<char*>(known.data());
    }
    char* at = static_cast<char*>(Carve(key.size() + 1, 1));
    std::memcpy(at, key.data(), key.size());
    at[key.size()] = 0;
    if (shared_keys_ < kMostSharedKeys) {
      keys_[slot] = std::string_view(at, key.size());
      ++shared_keys_;
    }
    return at;
  }

  // Keys are short: eight bytes a step, the last step the key's last eight bytes (or its bytes
  // one by one when it is shorter).
  static std::size_t Hash(std::string_view key) {
    constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ull;
    std::uint64_t h = key.size() * kMul;
    const auto mix = [&h](std::uint64_t word) {
      h = (h ^ word) * kMul;
      h ^= h >> 32;
    };
    const char* p = key.data();
    const std::size_t n = key.size();
    std::uint64_t word = 0;
    if (n < 8) {
      for (std::size_t i = 0; i < n; ++i) word = word << 8 | static_cast<unsigned char>(p[i]);
      mix(word);
    } else {
      for (std::size_t at = 0; at + 8 < n; at += 8) {
        std::memcpy(&word, p + at, 8);
        mix(word);
      }
      std::memcpy(&word, p + n - 8, 8);
      mix(word);
    }
    return static_cast<std::size_t>(h ^ (h >> 29));
  }

  static bool Huge(std::size_t size) { return size >= kHugeBlock && size % kHugePage == 0; }

  static char* NewBlock(std::size_t size) {
    if (Huge(size)) {
      // Mapped with a huge page's worth to spare, then trimmed to an aligned run.
      void* map = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (map == MAP_FAILED) throw std::bad_alloc();
      const auto start = reinterpret_cast<std::uintptr_t>(map);
      const std::uintptr_t at = (start + kHugePage - 1) & ~(kHugePage - 1);
      if (at > start) ::munmap(map, at - start);
      if (const std::uintptr_t tail = start + size + kHugePage - (at + size); tail > 0)
        ::munmap(reinterpret_cast<void*>(at + size), tail);
      ::madvise(reinterpret_cast<void*>(at), size, MADV_HUGEPAGE);  // advice only
      return reinterpret_cast<char*>(at);
    }
    return static_cast<char*>(::operator new(size));
  }
  static void FreeBlock(char* block, std::size_t size) {
    if (Huge(size))
      ::munmap(block, size);
    else
      ::operator delete(block, size);
  }

  void* Carve(std::size_t n, std::size_t align) {
    // Tables and arrays grow up from the start of the block, keys and strings (aligned to 1 or 4)
    // down from its end, so that neither pads the other.
    align = std::min(align, kTreeAlign);
    for (;;) {
      if (align == kTreeAlign) {
        const std::uintptr_t at = (low_ + kTreeAlign - 1) & ~(kTreeAlign - 1);
        if (at <= high_ && n <= high_ - at) {
          low_ = at + n;
          return reinterpret_cast<void*>(at);
        }
      } else if (n <= high_ - low_) {
        const std::uintptr_t at = (high_ - n) & ~(std::uintptr_t{align} - 1);
        if (at >= low_) {
          high_ = at;
          return reinterpret_cast<void*>(at);
        }
      }
      // Blocks double up to a bound; pages of a block that no value reached are never touched.
      const std::size_t size = std::max(
          n + kTreeAlign,
          std::min(kLargestBlock, blocks_.empty() ? kFirstBlock : blocks_.back().second * 2));
      char* block = NewBlock(size);
      blocks_.emplace_back(block, size);
      low_ = reinterpret_cast<std::uintptr_t>(block);
      high_ = low_ + size;
    }
  }

  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    // Before the seal every value lives in a block.
    if (!sealed_ || Owns(static_cast<char*>(p))) return;
    if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
      ::operator delete(p, n, std::align_val_t(align));
    else
      ::operator delete(p, n);
  }

  bool do_is_equal(const json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  bool Owns(char* p) const {
    auto after = std::upper_bound(blocks_.begin(), blocks_.end(), p,
                                  [](char* q, const auto& block) { return q < block.first; });
    if (after == blocks_.begin()) return false;
    --after;
    return p < after->first + after->second;
  }

  std::vector<std::pair<char*, std::size_t>> blocks_;  // sorted by address once sealed
  std::uintptr_t low_ = 0;                             // the free room of the newest block
  std::uintptr_t high_ = 0;
  bool sealed_ = false;
  std::vector<std::string_view> keys_;  // kKeySlots slots of the keys stored so far, until the seal
  std::size_t shared_keys_ = 0;
  std::string_view next_key_;
  bool expecting_key_ = false;
};

// Builds a listing's tree as the stock parser does, telling the arena each key before the tree
// stores it. A key cut between two pieces of the body is put together here first. With
// `keep` not empty, each item of the root's "items" keeps only those members: the others are
// read past as the body arrives and never built.
struct ListHandler {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  ListHandler(ListArena* a, const json::storage_ptr& sp, const std::vector<std::string>* k)
      : arena(a), keep(k != nullptr && !k->empty() ? k : nullptr) {
    st.reset(sp);
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    ++depth;
    if (!Skipping() && InItem()) dropped.push_back(0);
    return true;
  }
  bool on_object_end(std::size_t n, json::error_code&) {
    if (Skipping()) return EndSkipped();
    if (InItem()) {
      n -= dropped.back();
      dropped.pop_back();
    }
    --depth;
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) {
    if (!Skipping() && items_next && depth == 1) items_depth = 2;
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t n, json::error_code&) {
    if (Skipping()) return EndSkipped();
    if (depth == items_depth) items_depth = 0;
    --depth;
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (!Skipping()) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (Skipping()) return true;
    std::string_view whole(s.data(), s.size());
    if (!key.empty()) whole = key.append(s.data(), s.size());
    if (depth == 1) items_next = whole == "items";
    if (keep != nullptr && InItem() &&
        std::find(keep->begin(), keep->end(), whole) == keep->end()) {
      skip_depth = depth;  // the member's value is read past
      key.clear();
      return true;
    }
    arena->ExpectKey(whole);
    st.push_key(json::string_view(whole.data(), whole.size()));
    key.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (!Skipping()) st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (Skipping()) return EndScalar();
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    if (Skipping()) return EndScalar();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    if (Skipping()) return EndScalar();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view, json::error_code&) {
    if (Skipping()) return EndScalar();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    if (Skipping()) return EndScalar();
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    if (Skipping()) return EndScalar();
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  // Inside an item object of the root's "items", at its own level.
  bool InItem() const { return items_depth != 0 && depth == items_depth + 1; }
  bool Skipping() const { return skip_depth >= 0; }
  // A skipped member's value ended: a scalar at the item's level, or the container it opened.
  bool EndScalar() {
    if (depth == skip_depth) Skipped();
    return true;
  }
  bool EndSkipped() {
    --depth;
    if (depth == skip_depth) Skipped();
    return true;
  }
  void Skipped() {
    skip_depth = -1;
    ++dropped.back();
  }

  json::value_stack st;
  ListArena* arena;
  std::string key;
  const std::vector<std::string>* keep;  // null: every member is kept
  int depth = 0;                         // objects and arrays open
  bool items_next = false;               // the root's last key was "items"
  int items_depth = 0;                   // the depth inside the root's "items" array, or 0
  int skip_depth = -1;                   // the item's depth while one of its members is skipped
  std::vector<std::size_t> dropped;      // per open item: the members skipped so far
};

// Ends a stream once the exchange's time is up.
class Deadline {
 public:
  Deadline(asio::any_io_executor executor, std::chrono::steady_clock::time_point at,
           std::shared_ptr<Cancellation> cancel)
      : timer_(std::move(executor), at) {
    timer_.async_wait(
        [cancel = std::move(cancel), expired = expired_](const boost::system::error_code& ec) {
          if (ec) return;
          expired->store(true);
          cancel->Cancel();
        });
  }
  ~Deadline() { timer_.cancel(); }
  bool expired() const { return expired_->load(); }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<std::atomic<bool>> expired_ = std::make_shared<std::atomic<bool>>(false);
};

// The body of a 2xx answer parsed as it arrives into `sp`, until `deadline` (none when unset);
// the typed error of any other answer.
asio::awaitable<Result<json::object>> ParseBody(ResponseStream& stream, const json::storage_ptr& sp,
                                                ListArena* arena,
                                                const std::vector<std::string>* item_members,
                                                std::unique_ptr<Deadline> deadline,
                                                std::string what) {
  if (stream.status() < 200 || stream.status() > 299) {
    auto body = co_await stream.ReadAll();
    if (!body) co_return body.error();
    co_return ApiErrorFromResponse(stream.status(), *body);
  }
  // As for any answer read whole (Transport::Send).
  constexpr std::uint64_t kMaxBody = std::uint64_t{4} << 30;
  std::uint64_t total = 0;
  json::parse_options options;
  options.max_depth = 512;  // as for any other answer (ParseJson): objects nest deeper than 32
  json::basic_parser<ListHandler> parser(options, arena, sp, item_members);
  boost::system::error_code ec;
  for (;;) {
    auto piece = co_await stream.ReadView();
    if (!piece && deadline && deadline->expired())
      co_return Error(what +
                      ": context deadline exceeded (Client.Timeout or context "
                      "cancellation while reading body)")
          .WithCode(ErrorCode::kDeadlineExceeded);
    if (!piece) co_return piece.error();
    if (piece->empty()) break;
    total += piece->size();
    if (total > kMaxBody)
      co_return Error(what + ": response body larger than " + std::to_string(kMaxBody) + " bytes");
    const std::size_t used = parser.write_some(true, piece->data(), piece->size(), ec);
    if (!ec && used < piece->size()) ec = json::error::extra_data;
    if (ec) co_return Error("decoding the server's answer: " + ec.message());
  }
  parser.write_some(false, nullptr, 0, ec);
  if (ec) co_return Error("decoding the server's answer: " + ec.message());
  json::value v = parser.handler().st.release();
  if (!v.is_object()) co_return Error("decoding the server's answer: not a JSON object");
  co_return std::move(v.get_object());
}

// One page of a list, parsed as its body arrives, into `sp`: no copy of the body is kept. The
// configuration's time-out covers the whole exchange, as for any other request.
asio::awaitable<Result<json::object>> ListPage(const RestClient& client, const ApiPath& path,
                                               const Query& query, const json::storage_ptr& sp,
                                               ListArena* arena, const ListOptions& options) {
  auto built = path.Build();
  if (!built) co_return built.error();
  Request r;
  r.target = *built;
  if (!options.accept.empty()) r.headers.emplace_back("Accept", options.accept);
  if (!query.empty()) r.target += "?" + query.Encode();
  r.cancel = std::make_shared<Cancellation>();
  // The caller's cancellation ends this page's exchange through the page's own handle.
  struct Link {
    std::shared_ptr<Cancellation> outer;
    std::uint64_t id = 0;
    ~Link() {
      if (outer) outer->Unregister(id);
    }
  } link;
  if (const auto& outer = options.cancel) {
    link.outer = outer;
    link.id = outer->Register([inner = r.cancel] { inner->Cancel(); });
  }
  const auto timeout = client.config().timeout;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto opened = co_await client.transport().Open(r);
  if (!opened) co_return opened.error();
  ResponseStream& stream = **opened;
  std::unique_ptr<Deadline> limit;
  if (timeout.count() > 0)
    limit = std::make_unique<Deadline>(client.transport().executor(), deadline, r.cancel);
  co_return co_await ParseBody(
      stream, sp, arena, &options.item_members, std::move(limit),
      "Get \"" + client.config().host + client.config().api_prefix + r.target + "\"");
}

}  // namespace

asio::awaitable<Result<json::object>> ResourceClient::List(ListOptions options) const {
  Query q;
  options.AddTo(q);
  auto [sp, arena] = ListArena::Make();
  auto list = co_await ListPage(*client_, Path(), q, sp, arena, options);
  arena->Seal();
  co_return std::move(list);
}

namespace {

// Every page of a list into `sp`, so that the later pages' items join the first page's list
// without a copy.
asio::awaitable<Result<json::object>> ListPages(const RestClient& client, ApiPath path,
                                                ListOptions options, json::storage_ptr sp,
                                                ListArena* arena) {
  Query query;
  options.AddTo(query);
  auto first = co_await ListPage(client, path, query, sp, arena, options);
  if (!first) co_return first.error();
  json::object list = std::move(*first);
  for (int pages = 1;; ++pages) {
    const json::value* md = list.if_contains("metadata");
    std::string next;
    if (md && md->is_object())
      if (const json::value* c = md->get_object().if_contains("continue"); c && c->is_string())
        next = c->get_string();
    if (next.empty()) break;
    if (pages > 100000) co_return Error("list did not end after 100000 pages");
    ListOptions page = options;
    page.continue_token = next;
    page.resource_version.clear();  // the token carries it
    page.resource_version_match.clear();
    Query next_query;
    page.AddTo(next_query);
    auto more = co_await ListPage(client, path, next_query, sp, arena, options);
    if (!more) co_return more.error();
    json::array& items = list["items"].is_array() ? list["items"].get_array()
                                                  : (list["items"] = json::array()).get_array();
    if (json::value* mi = more->if_contains("items"); mi && mi->is_array())
      for (auto& item : mi->get_array()) items.push_back(std::move(item));
    json::value& lm = list["metadata"];
    if (!lm.is_object()) lm = json::object();
    const json::value* mm = more->if_contains("metadata");
    const json::value* mc =
        mm && mm->is_object() ? mm->get_object().if_contains("continue") : nullptr;
    if (mc && mc->is_string() && !mc->get_string().empty())
      lm.get_object()["continue"] = *mc;
    else
      lm.get_object().erase("continue");
  }
  co_return std::move(list);
}

}  // namespace

asio::awaitable<Result<json::object>> ResourceClient::ListAll(ListOptions options) const {
  if (options.limit <= 0) options.limit = 500;
  auto [sp, arena] = ListArena::Make();
  auto list = co_await ListPages(*client_, Path(), std::move(options), sp, arena);
  arena->Seal();
  co_return std::move(list);
}

}  // namespace zx::kube
