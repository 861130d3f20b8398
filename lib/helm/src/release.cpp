/*
 * Decodes the releases helm keeps in Secrets, encodes a record again, and lists releases by rules.
 * ReleaseReader::List fetches Secrets by label and passes each to ReleaseFromSecret, which hands
 * the unwrapped value to DecodeRelease; All and History differ in the selector they give it.
 * ApplyListRules makes no request: it works on releases already decoded and filters by name,
 * reduces to the latest revisions, checks states, sorts and pages, in that order.
 */
#include "zx/helm/release.h"

#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <tuple>
#include <utility>

#include <re2/re2.h>

#include <boost/json/array.hpp>

#include "zx/base/json.h"
#include "zx/kube/kubeconfig.h"

namespace zx::helm {
namespace {

namespace json = boost::json;

// Caps the unpacked size at 67108864 bytes. Gunzip checks it after each 64 KiB block, so `out`
// passes it by at most one block.
constexpr std::size_t kMaxReleaseBytes = std::size_t{64} << 20;

Result<std::string> Gunzip(std::string_view in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error("gzip: cannot start");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return Error(std::string("gzip: ") + (zs.msg ? zs.msg : "invalid data"));
    }
    out.append(buf, sizeof buf - zs.avail_out);
    if (out.size() > kMaxReleaseBytes) {
      inflateEnd(&zs);
      return Error("gzip: release larger than 64 MiB");
    }
    // Room left in `buf` with no input left means the stream stopped before its end marker. A full
    // `buf` with no input left is no error yet: inflate may still hold output, so the loop goes
    // round again.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return Error("gzip: unexpected EOF");
    }
  }
  inflateEnd(&zs);
  return out;
}

Result<std::string> Gzip(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return Error("gzip: cannot start");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_ERROR) {
      deflateEnd(&zs);
      return Error("gzip: deflate failed");
    }
    out.append(buf, sizeof buf - zs.avail_out);
  }
  deflateEnd(&zs);
  return out;
}

// RFC 3339 ("2024-05-01T12:00:00.5+02:00") in whole seconds since the epoch; 0 when unreadable.
std::int64_t ParseTime(std::string_view t) {
  int y, mo, d, h, mi, s;
  if (t.size() < 19 || std::sscanf(std::string(t.substr(0, 19)).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d",
                                   &y, &mo, &d, &h, &mi, &s) != 6)
    return 0;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // The fields are first taken as UTC, then the offset is taken off: 12:00:00+02:00 becomes
  // 10:00:00 UTC. The fraction is skipped, and a text ending in Z or without an offset needs no
  // correction.
  std::int64_t secs = static_cast<std::int64_t>(timegm(&tm));
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  }
  if (i < t.size() && (t[i] == '+' || t[i] == '-') && i + 6 <= t.size()) {
    int oh = 0, om = 0;
    if (std::sscanf(std::string(t.substr(i + 1, 5)).c_str(), "%2d:%2d", &oh, &om) == 2) {
      std::int64_t off = oh * 3600 + om * 60;
      secs += t[i] == '+' ? -off : off;
    }
  }
  return secs;
}

std::string Str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

}  // namespace

// An unlisted status gives 0, which shares no bit with any mask, so ApplyListRules drops such a
// release whatever states are asked for.
std::uint32_t StateOf(std::string_view status) {
  static const std::map<std::string_view, std::uint32_t> kStates = {
      {"deployed", kDeployed},
      {"uninstalled", kUninstalled},
      {"uninstalling", kUninstalling},
      {"pending-install", kPendingInstall},
      {"pending-upgrade", kPendingUpgrade},
      {"pending-rollback", kPendingRollback},
      {"superseded", kSuperseded},
      {"failed", kFailed},
  };
  auto it = kStates.find(status);
  return it == kStates.end() ? 0 : it->second;
}

Result<StoredRelease> DecodeRelease(std::string_view value) {
  auto raw = zx::kube::Base64Decode(value);
  if (!raw) return Error("decoding release", raw.error());
  std::string text = std::move(*raw);
  // The three bytes are gzip's magic number and its deflate method. Without them the decoded text
  // is parsed as plain JSON, so uncompressed records are read too.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0x1f &&
      static_cast<unsigned char>(text[1]) == 0x8b && static_cast<unsigned char>(text[2]) == 0x08) {
    auto plain = Gunzip(text);
    if (!plain) return Error("decoding release", plain.error());
    text = std::move(*plain);
  }
  auto parsed = ParseJson(text);
  if (!parsed) return Error("decoding release", parsed.error());
  if (!parsed->is_object()) return Error("decoding release: not an object");
  StoredRelease rel;
  rel.record = std::move(parsed->as_object());
  rel.name = Str(rel.record, "name");
  rel.ns = Str(rel.record, "namespace");
  if (auto it = rel.record.find("version"); it != rel.record.end() && it->value().is_number()) {
    rel.version = it->value().to_number<std::int64_t>();
  }
  if (auto it = rel.record.find("info"); it != rel.record.end() && it->value().is_object()) {
    const json::object& info = it->value().get_object();
    rel.status = Str(info, "status");
    rel.last_deployed = ParseTime(Str(info, "last_deployed"));
  }
  return rel;
}

// Yields the form DecodeRelease accepts: JSON, then gzip, then one base64. The second base64 that
// a Secret's `data` needs is left to the caller.
Result<std::string> EncodeRelease(const boost::json::object& record) {
  auto gz = Gzip(SerializeJson(record, JsonOrder::kAsStored));
  if (!gz) return gz.error();
  return zx::kube::Base64Encode(*gz);
}

// Two layers of base64 lie on the value: Kubernetes encodes the members of `data`, and helm
// encoded the text before storing it. One comes off here, the other in DecodeRelease.
Result<StoredRelease> ReleaseFromSecret(const boost::json::object& secret) {
  auto data = secret.find("data");
  if (data == secret.end() || !data->value().is_object()) return Error("secret has no data");
  const json::object& d = data->value().get_object();
  std::string encoded = Str(d, "release");
  if (encoded.empty()) return Error("secret has no release");
  auto once = zx::kube::Base64Decode(encoded);
  if (!once) return Error("decoding secret", once.error());
  return DecodeRelease(*once);
}

Result<std::vector<StoredRelease>> ApplyListRules(std::vector<StoredRelease> all,
                                                  const ListRules& rules) {
  if (!rules.filter.empty()) {
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 re(rules.filter, opts);
    if (!re.ok()) return Error("error parsing regexp: " + re.error());
    // The match is not anchored: `web` keeps `my-web-1` as well.
    std::erase_if(all, [&](const StoredRelease& r) { return !RE2::PartialMatch(r.name, re); });
  }
  // The latest revision is picked before the states are checked: with web 1 deployed and web 2
  // failed, a mask of kDeployed lists nothing for web. A mask of exactly kSuperseded skips this
  // step, because older revisions are what it asks for.
  if (rules.state_mask != kSuperseded) {
    std::map<std::pair<std::string, std::string>, std::size_t> latest;
    std::vector<StoredRelease> kept;
    for (auto& r : all) {
      auto key = std::make_pair(r.name, r.ns);
      auto it = latest.find(key);
      if (it == latest.end()) {
        latest.emplace(key, kept.size());
        kept.push_back(std::move(r));
      } else if (r.version > kept[it->second].version) {
        kept[it->second] = std::move(r);
      }
    }
    all = std::move(kept);
  }
  std::erase_if(
      all, [&](const StoredRelease& r) { return (rules.state_mask & StateOf(r.status)) == 0; });
  if (rules.by_date) {
    // Oldest first; a release whose time could not be read carries 0 and comes before those
    // deployed after 1970. Equal times keep their input order.
    std::stable_sort(all.begin(), all.end(), [](const StoredRelease& a, const StoredRelease& b) {
      return a.last_deployed < b.last_deployed;
    });
  } else {
    std::stable_sort(all.begin(), all.end(), [](const StoredRelease& a, const StoredRelease& b) {
      return std::tie(a.name, a.ns, a.version) < std::tie(b.name, b.ns, b.version);
    });
  }
  // With 5 releases, offset 3 and limit 10, `first` is 3 and `count` is 2. A negative offset
  // starts at 0, and a limit of 0 or less means no limit. The early return also keeps the
  // subtraction for `count` from wrapping.
  if (rules.offset >= static_cast<std::int64_t>(all.size())) return std::vector<StoredRelease>{};
  std::size_t first = rules.offset > 0 ? static_cast<std::size_t>(rules.offset) : 0;
  std::size_t count = all.size() - first;
  if (rules.limit > 0 && static_cast<std::size_t>(rules.limit) < count) count = rules.limit;
  return std::vector<StoredRelease>(std::make_move_iterator(all.begin() + first),
                                    std::make_move_iterator(all.begin() + first + count));
}

// An empty `ns` lists over all namespaces. A Secret that does not decode is left out without an
// error, so one unreadable record does not hide the others.
boost::asio::awaitable<Result<std::vector<StoredRelease>>> ReleaseReader::List(
    std::string ns, std::string selector) const {
  zx::kube::ListOptions opts;
  opts.label_selector = std::move(selector);
  auto client = client_->Resource({"", "v1", "secrets"});
  if (!ns.empty()) client = client.Namespace(ns);
  auto listed = co_await client.ListAll(opts);
  if (!listed) co_return listed.error();
  std::vector<StoredRelease> out;
  auto items = listed->find("items");
  if (items == listed->end() || !items->value().is_array()) co_return out;
  for (const auto& item : items->value().get_array()) {
    const json::object* secret = item.if_object();
    if (secret == nullptr) continue;
    auto rel = ReleaseFromSecret(*secret);
    if (!rel) continue;
    out.push_back(std::move(*rel));
  }
  co_return out;
}

boost::asio::awaitable<Result<std::vector<StoredRelease>>> ReleaseReader::All(
    std::string ns) const {
  co_return co_await List(std::move(ns), "owner=helm");
}

// The label selector narrows the request; the name in the decoded record decides. Revisions come
// back in ascending order, the newest last.
boost::asio::awaitable<Result<std::vector<StoredRelease>>> ReleaseReader::History(
    std::string ns, std::string name) const {
  auto listed = co_await List(std::move(ns), "owner=helm,name=" + name);
  if (!listed) co_return listed;
  std::vector<StoredRelease> out = std::move(*listed);
  std::erase_if(out, [&](const StoredRelease& r) { return r.name != name; });
  std::stable_sort(out.begin(), out.end(), [](const StoredRelease& a, const StoredRelease& b) {
    return a.version < b.version;
  });
  co_return out;
}

// Works on a copy, so the release's own record keeps its labels.
boost::json::object ReleaseJson(const StoredRelease& release) {
  json::object out = release.record;
  out.erase("labels");
  return out;
}

}  // namespace zx::helm
