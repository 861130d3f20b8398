/*
 * Orders two version strings under the rules of a chosen packaging scheme and tests a version
 * against a constraint expression. CompareVersions dispatches to one comparator per scheme; most
 * schemes first parse each string into a small struct or list and then compare the parts in order
 * of weight, while dpkg and rpm walk the raw text. Results are -1, 0 or 1, and an empty optional
 * means that a string could not be read under the scheme. SatisfiesConstraint sits on top,
 * splitting the constraint into terms and turning an empty optional into an error. Many parsed
 * parts are views into the input, so that text must outlive them.
 */
#include "zx/vulscan/version.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

namespace zx::vulscan {
namespace {

// ASCII only and independent of the locale, so a byte above 127 is neither a digit nor a letter,
// whether char is signed or not.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// string_view::compare may return any negative or positive int; this folds it to -1, 0 or 1.
int Sign(int v) { return (v > 0) - (v < 0); }

// Compares two runs of digits as numbers, without overflow.
int CompareDigits(std::string_view a, std::string_view b) {
  while (!a.empty() && a.front() == '0') a.remove_prefix(1);
  while (!b.empty() && b.front() == '0') b.remove_prefix(1);
  // With leading zeros gone, the longer run is the larger number: "007" against "10" becomes "7"
  // against "10" and gives -1. An empty run has the same length as a stripped "0", so it counts as
  // zero.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // Equal lengths make text order and numeric order the same.
  return Sign(a.compare(b));
}

// ---- dpkg ----------------------------------------------------------------------------------

int DpkgOrder(char c) {
  // A digit weighs the same as the end of the string, because both end a non-digit run.
  if (IsDigit(c)) return 0;
  if (IsAlpha(c)) return c;
  // Below the 0 used for the end of the string, so "1.0~rc1" sorts before "1.0".
  if (c == '~') return -1;
  // The offset puts punctuation after the letters, which keep their own character codes.
  if (c) return c + 256;
  return 0;
}

// Alternates between a non-digit run, compared character by character, and a digit run, compared
// as a number. For "1.9" and "1.10" the runs "1" and "." are equal, then 9 against 10 gives -1.
int DpkgVerrevcmp(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    int first_diff = 0;
    while ((i < a.size() && !IsDigit(a[i])) || (j < b.size() && !IsDigit(b[j]))) {
      int ac = i < a.size() ? DpkgOrder(a[i]) : 0;
      int bc = j < b.size() ? DpkgOrder(b[j]) : 0;
      // Going past this line with equal weights means both sides hold the same kind of character,
      // so the two indexes can move together. If one side has ended or reached a digit, its 0
      // differs from the weight of a visible non-digit on the other.
      if (ac != bc) return Sign(ac - bc);
      ++i;
      ++j;
    }
    size_t si = i, sj = j;
    while (i < a.size() && IsDigit(a[i])) ++i;
    while (j < b.size() && IsDigit(b[j])) ++j;
    first_diff = CompareDigits(a.substr(si, i - si), b.substr(sj, j - sj));
    if (first_diff) return first_diff;
  }
  return 0;
}

// The three fields are views into the string given to SplitEvr; a part that is absent stays empty.
struct Evr {
  std::string_view epoch, version, release;
};

Evr SplitEvr(std::string_view v, bool dpkg) {
  Evr e;
  // The epoch ends at the first colon, and is cut off before the dash is searched for.
  // "2:1.4-rc-3" gives epoch "2", version "1.4-rc" and release "3", since the last dash starts the
  // release.
  if (size_t c = v.find(':'); c != std::string_view::npos) {
    e.epoch = v.substr(0, c);
    v = v.substr(c + 1);
  }
  size_t dash = dpkg ? v.rfind('-') : v.rfind('-');
  if (dash != std::string_view::npos) {
    e.version = v.substr(0, dash);
    e.release = v.substr(dash + 1);
  } else {
    e.version = v;
  }
  return e;
}

// An absent epoch is zero, so "1.0" and "0:1.0" have equal epochs.
int CompareEpoch(std::string_view a, std::string_view b) {
  return CompareDigits(a.empty() ? "0" : a, b.empty() ? "0" : b);
}

// The first part that differs decides, so a higher epoch beats any version. A missing release
// equals "0", because an empty digit run compares as zero: "1.0" and "1.0-0" are equal.
int CompareDpkg(std::string_view a, std::string_view b) {
  Evr x = SplitEvr(a, true), y = SplitEvr(b, true);
  if (int c = CompareEpoch(x.epoch, y.epoch)) return c;
  if (int c = DpkgVerrevcmp(x.version, y.version)) return c;
  return DpkgVerrevcmp(x.release, y.release);
}

// ---- rpm -----------------------------------------------------------------------------------

bool RpmAlnum(char c) { return IsDigit(c) || IsAlpha(c); }

// Compares segment by segment, where a segment is a run of digits or a run of letters. Other
// characters only separate segments, apart from '~' and '^', so "1.0" and "1_0" are equal.
int Rpmvercmp(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    while (i < a.size() && !RpmAlnum(a[i]) && a[i] != '~' && a[i] != '^') ++i;
    while (j < b.size() && !RpmAlnum(b[j]) && b[j] != '~' && b[j] != '^') ++j;
    bool at = i < a.size() && a[i] == '~', bt = j < b.size() && b[j] == '~';
    // A tilde sorts below everything, even the end of the string, so this must come before the
    // checks for an ended string: "1.0~rc1" is older than "1.0".
    if (at || bt) {
      if (!at) return 1;
      if (!bt) return -1;
      ++i;
      ++j;
      continue;
    }
    bool ac = i < a.size() && a[i] == '^', bc = j < b.size() && b[j] == '^';
    // A caret sorts above the end of the string but below any further segment: "1.0" < "1.0^git1"
    // < "1.0.1".
    if (ac || bc) {
      if (i >= a.size()) return -1;
      if (j >= b.size()) return 1;
      if (!ac) return 1;
      if (!bc) return -1;
      ++i;
      ++j;
      continue;
    }
    if (i >= a.size() || j >= b.size()) break;
    size_t si = i, sj = j;
    // The left side picks the kind of segment for both. If the right side starts with the other
    // kind, its run comes out empty.
    bool numeric = IsDigit(a[i]);
    if (numeric) {
      while (i < a.size() && IsDigit(a[i])) ++i;
      while (j < b.size() && IsDigit(b[j])) ++j;
    } else {
      while (i < a.size() && IsAlpha(a[i])) ++i;
      while (j < b.size() && IsAlpha(b[j])) ++j;
    }
    std::string_view x = a.substr(si, i - si), y = b.substr(sj, j - sj);
    // The kinds differ, and a number is newer than letters, whichever side holds it.
    if (y.empty()) return numeric ? 1 : -1;
    int c = numeric ? CompareDigits(x, y) : Sign(x.compare(y));
    if (c) return c;
  }
  // All shared segments were equal, so the side with text left over is newer: "1.0.1" beats "1.0".
  if (i >= a.size() && j >= b.size()) return 0;
  return i >= a.size() ? -1 : 1;
}

// Because a missing release matches any, equality is not transitive here: "1.0" equals both
// "1.0-1" and "1.0-2", which differ from each other. Don't rely on this as a sort order for a
// mixed list.
int CompareRpm(std::string_view a, std::string_view b) {
  Evr x = SplitEvr(a, false), y = SplitEvr(b, false);
  if (int c = CompareEpoch(x.epoch, y.epoch)) return c;
  if (int c = Rpmvercmp(x.version, y.version)) return c;
  if (x.release.empty() || y.release.empty()) return 0;  // a missing release matches any
  return Rpmvercmp(x.release, y.release);
}

// ---- apk -----------------------------------------------------------------------------------

// Tokens of an apk version in apk-tools' order.
struct ApkVersion {
  std::vector<std::string_view> numbers;  // dotted digits
  char letter = 0;
  std::vector<std::pair<int, std::string_view>> suffixes;  // (rank, digits)
  std::string_view revision;                               // after "-r"
};

int ApkSuffixRank(std::string_view s) {
  // Pre-releases sort before the release (negative), the rest after it.
  static constexpr std::pair<std::string_view, int> kRanks[] = {
      {"alpha", -4}, {"beta", -3}, {"pre", -2}, {"rc", -1}, {"cvs", 1},
      {"svn", 2},    {"git", 3},   {"hg", 4},   {"p", 5}};
  for (auto [name, rank] : kRanks)
    if (s == name) return rank;
  // Zero marks an unknown or empty name, which ParseApk rejects. CompareApkParsed also uses zero
  // for a missing suffix, so no entry in the table may have that rank.
  return 0;
}

std::optional<ApkVersion> ParseApk(std::string_view v) {
  ApkVersion out;
  size_t i = 0;
  while (true) {
    size_t s = i;
    while (i < v.size() && IsDigit(v[i])) ++i;
    if (s == i) return std::nullopt;
    out.numbers.push_back(v.substr(s, i - s));
    // The dot is consumed only when a digit follows; otherwise it stays in place and the revision
    // check below rejects the string.
    if (i < v.size() && v[i] == '.' && i + 1 < v.size() && IsDigit(v[i + 1])) {
      ++i;
      continue;
    }
    break;
  }
  if (i < v.size() && v[i] >= 'a' && v[i] <= 'z') out.letter = v[i++];
  while (i < v.size() && v[i] == '_') {
    ++i;
    size_t s = i;
    while (i < v.size() && v[i] >= 'a' && v[i] <= 'z') ++i;
    int rank = ApkSuffixRank(v.substr(s, i - s));
    if (rank == 0) return std::nullopt;
    size_t d = i;
    while (i < v.size() && IsDigit(v[i])) ++i;
    out.suffixes.push_back({rank, v.substr(d, i - d)});
  }
  if (i < v.size()) {
    if (v.substr(i, 2) != "-r") return std::nullopt;
    i += 2;
    size_t s = i;
    while (i < v.size() && IsDigit(v[i])) ++i;
    // The revision needs at least one digit and must be the last thing in the string.
    if (s == i || i != v.size()) return std::nullopt;
    out.revision = v.substr(s);
  }
  return out;
}

int CompareApkParsed(const ApkVersion& a, const ApkVersion& b) {
  size_t n = std::max(a.numbers.size(), b.numbers.size());
  for (size_t k = 0; k < n; ++k) {
    // The version with more numbers is newer even if the extra one is zero: "1.2" < "1.2.0".
    if (k >= a.numbers.size()) return -1;
    if (k >= b.numbers.size()) return 1;
    // apk compares the first number as an integer and later ones as fractions when they have
    // a leading zero; plain integers cover the versions seen in practice.
    if (int c = CompareDigits(a.numbers[k], b.numbers[k])) return c;
  }
  // No letter is stored as 0, which sorts before 'a', so "1.2" < "1.2a".
  if (a.letter != b.letter) return a.letter < b.letter ? -1 : 1;
  size_t m = std::max(a.suffixes.size(), b.suffixes.size());
  for (size_t k = 0; k < m; ++k) {
    // A missing suffix ranks 0, between the pre-releases and the rest: "1.0_rc1" < "1.0" <
    // "1.0_p1".
    int ra = k < a.suffixes.size() ? a.suffixes[k].first : 0;
    int rb = k < b.suffixes.size() ? b.suffixes[k].first : 0;
    if (ra != rb) return ra < rb ? -1 : 1;
    // Both suffixes exist here: parsed ranks are never zero, so a missing one has already been
    // decided by the rank test. A suffix without digits counts as zero.
    if (int c = CompareDigits(a.suffixes[k].second, b.suffixes[k].second)) return c;
  }
  return CompareDigits(a.revision.empty() ? "0" : a.revision,
                       b.revision.empty() ? "0" : b.revision);
}

// ---- semver and Go -------------------------------------------------------------------------

struct SemVer {
  std::string_view major, minor, patch;
  std::vector<std::string_view> pre;
};

// Accepts an optional leading 'v' and, when loose, lets minor and patch be absent, which later
// compare as zero. The result holds views into the argument.
std::optional<SemVer> ParseSemver(std::string_view v, bool loose) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  // Build metadata plays no part in the order. It goes first, so that a dash inside it is not
  // taken for the start of a pre-release.
  if (size_t plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  std::string_view pre;
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    pre = v.substr(dash + 1);
    v = v.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  SemVer out;
  std::string_view* parts[3] = {&out.major, &out.minor, &out.patch};
  size_t k = 0;
  while (k < 3) {
    size_t dot = v.find('.');
    std::string_view p = v.substr(0, dot);
    if (p.empty() || !std::all_of(p.begin(), p.end(), IsDigit)) return std::nullopt;
    *parts[k++] = p;
    if (dot == std::string_view::npos) break;
    v = v.substr(dot + 1);
    // A dot after the third number means a fourth part, which is refused.
    if (k == 3) return std::nullopt;
  }
  if (k < 3 && !loose) return std::nullopt;
  // The bound includes pre.size() so that a trailing dot, as in "rc.", yields one more, empty
  // identifier and is rejected.
  for (size_t s = 0; s <= pre.size() && !pre.empty();) {
    size_t dot = pre.find('.', s);
    std::string_view id = pre.substr(s, dot == std::string_view::npos ? dot : dot - s);
    if (id.empty()) return std::nullopt;
    out.pre.push_back(id);
    if (dot == std::string_view::npos) break;
    s = dot + 1;
  }
  return out;
}

int CompareSemverParsed(const SemVer& a, const SemVer& b) {
  auto num = [](std::string_view s) { return s.empty() ? std::string_view("0") : s; };
  if (int c = CompareDigits(num(a.major), num(b.major))) return c;
  if (int c = CompareDigits(num(a.minor), num(b.minor))) return c;
  if (int c = CompareDigits(num(a.patch), num(b.patch))) return c;
  // With equal numbers, a version with a pre-release is older: "1.0.0-rc.1" < "1.0.0".
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t k = 0; k < std::max(a.pre.size(), b.pre.size()); ++k) {
    if (k >= a.pre.size()) return -1;
    if (k >= b.pre.size()) return 1;
    bool an = std::all_of(a.pre[k].begin(), a.pre[k].end(), IsDigit);
    bool bn = std::all_of(b.pre[k].begin(), b.pre[k].end(), IsDigit);
    // All-digit identifiers compare as numbers, so "rc.2" < "rc.10"; a number sorts below an
    // identifier with other characters. If one list runs out first, the shorter is older.
    if (an && bn) {
      if (int c = CompareDigits(a.pre[k], b.pre[k])) return c;
    } else if (an != bn) {
      return an ? -1 : 1;
    } else if (int c = Sign(a.pre[k].compare(b.pre[k]))) {
      return c;
    }
  }
  return 0;
}

// ---- Maven ---------------------------------------------------------------------------------

// One item of a Maven version: a number, or a qualifier with its rank.
struct MavenItem {
  bool number = false;
  std::string text;  // digits without leading zeros, or the lower-case qualifier
  bool after_dash = false;
};

// The rank of a qualifier: the well-known ones in their order, every other one after "sp".
std::pair<int, std::string> QualifierRank(const std::string& q) {
  static const std::pair<const char*, int> kKnown[] = {
      {"alpha", 0}, {"a", 0},     {"beta", 1},    {"b", 1},        {"milestone", 2},
      {"m", 2},     {"rc", 3},    {"cr", 3},      {"snapshot", 4}, {"", 5},
      {"ga", 5},    {"final", 5}, {"release", 5}, {"sp", 6}};
  for (auto [name, rank] : kKnown)
    if (q == name) return {rank, ""};
  // Unknown qualifiers share one rank and keep their text, so they compare alphabetically. Known
  // ones return empty text, which makes aliases such as "rc" and "cr" equal.
  return {7, q};
}

// Splits at dots, dashes, underscores and each change between digits and letters. "1.0-rc1" first
// gives 1 and 0; the dash trims the 0, and the result is 1, "rc", 1.
std::vector<MavenItem> ParseMaven(std::string_view v) {
  std::vector<MavenItem> out;
  std::string cur;
  bool cur_number = false, dash = false;
  size_t list_start = 0;  // the first item of the innermost list (after the last dash)
  // Trailing zeros and release qualifiers of a list say nothing: "1.0.0" == "1" == "1-ga", and
  // "1.0-rc1" == "1-rc1".
  auto null = [](const MavenItem& it) {
    return it.number ? it.text == "0" : QualifierRank(it.text).first == 5;
  };
  auto trim = [&] {
    while (out.size() > std::max<size_t>(list_start, 1) && null(out.back())) out.pop_back();
  };
  auto push = [&](bool next_dash) {
    // A dash closes the list before it, so its trailing nulls must go before the new item is
    // added; afterwards they would no longer be at the end.
    if (dash) {
      trim();
      list_start = out.size();
    }
    MavenItem it;
    // Two separators in a row push an empty item, which counts as a qualifier with the rank of a
    // release.
    it.number = cur_number && !cur.empty();
    it.text = cur;
    if (it.number) {
      size_t nz = it.text.find_first_not_of('0');
      it.text = nz == std::string::npos ? "0" : it.text.substr(nz);
    }
    it.after_dash = dash;
    out.push_back(std::move(it));
    cur.clear();
    dash = next_dash;
  };
  for (size_t i = 0; i < v.size(); ++i) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(v[i])));
    if (c == '.' || c == '-' || c == '_') {
      push(c == '-');
      cur_number = false;
      continue;
    }
    bool digit = IsDigit(c);
    if (!cur.empty() && digit != cur_number) push(true);  // "1rc2": a new list, as a dash
    if (cur.empty()) cur_number = digit;
    cur += c;
  }
  push(false);
  trim();
  list_start = 0;
  trim();
  return out;
}

// Takes a null pointer for the side that has run out of items. For "1" against "1-rc1" the left
// item is null and "rc" ranks below a release, so the result is 1: the release is newer.
int CompareMavenItems(const MavenItem* a, const MavenItem* b) {
  if (!a && !b) return 0;
  if (!a || !b) {
    const MavenItem& x = a ? *a : *b;
    int sign = a ? 1 : -1;
    // A missing item equals zero or a release; a qualifier below a release sorts lower.
    if (x.number) return sign * Sign(CompareDigits(x.text, "0"));
    auto r = QualifierRank(x.text);
    return sign * (r.first < 5 ? -1 : r.first == 5 ? 0 : 1);
  }
  if (a->number && b->number) return CompareDigits(a->text, b->text);
  if (a->number != b->number) return a->number ? 1 : -1;  // a number beats a qualifier
  auto ra = QualifierRank(a->text), rb = QualifierRank(b->text);
  if (ra.first != rb.first) return ra.first < rb.first ? -1 : 1;
  return Sign(ra.second.compare(rb.second));
}

int CompareMaven(std::string_view a, std::string_view b) {
  auto x = ParseMaven(a), y = ParseMaven(b);
  for (size_t k = 0; k < std::max(x.size(), y.size()); ++k)
    if (int c = CompareMavenItems(k < x.size() ? &x[k] : nullptr, k < y.size() ? &y[k] : nullptr))
      return c;
  return 0;
}

// ---- RubyGems ------------------------------------------------------------------------------

// "1.2.0.a1" -> 1, 2, 0, "a", 1: digits and letters split, dots drop out.
std::optional<std::vector<std::string>> GemSegments(std::string_view v) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : v) {
    if (c == '.' || c == '-') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      if (c == '-') out.push_back("pre");  // "1.0-beta" reads as "1.0.pre.beta"
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    if (!cur.empty() && IsDigit(c) != IsDigit(cur.back())) {
      out.push_back(cur);
      cur.clear();
    }
    cur += c;
  }
  if (!cur.empty()) out.push_back(cur);
  if (out.empty() || !IsDigit(out.front()[0])) return std::nullopt;
  // Trailing zeros before a pre-release part and at the end are dropped.
  size_t first_alpha = out.size();
  for (size_t k = 0; k < out.size(); ++k)
    if (!IsDigit(out[k][0])) {
      first_alpha = k;
      break;
    }
  // Only the numbers ahead of the first letter segment are trimmed, and one is kept: "1.2.0.a1"
  // ends up as 1, 2, "a", 1, and "0.0" as a single 0.
  std::vector<std::string> release(out.begin(), out.begin() + first_alpha);
  while (release.size() > 1 && release.back().find_first_not_of('0') == std::string::npos)
    release.pop_back();
  release.insert(release.end(), out.begin() + first_alpha, out.end());
  return release;
}

int CompareGemParsed(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t k = 0; k < std::max(a.size(), b.size()); ++k) {
    // The shorter list is padded with "0". So "1.0" against "1.0.a" compares "0" with "a" at the
    // second place, and the number wins, putting the release above its pre-release.
    std::string x = k < a.size() ? a[k] : "0", y = k < b.size() ? b[k] : "0";
    bool xn = IsDigit(x[0]), yn = IsDigit(y[0]);
    if (xn && yn) {
      if (int c = CompareDigits(x, y)) return c;
    } else if (xn != yn) {
      return xn ? 1 : -1;  // a letter starts a pre-release
    } else if (int c = Sign(x.compare(y))) {
      return c;
    }
  }
  return 0;
}

// ---- NuGet ---------------------------------------------------------------------------------

std::optional<int> CompareNuGet(std::string_view a, std::string_view b) {
  // Fills nums with one to four numbers and pre with the lower-cased pre-release, which makes that
  // comparison ignore case. Returns false for a fifth number, an empty part or a dash with nothing
  // after it.
  auto split = [](std::string_view v, std::vector<std::string_view>& nums,
                  std::string& pre) -> bool {
    if (size_t plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
    if (size_t dash = v.find('-'); dash != std::string_view::npos) {
      for (char c : v.substr(dash + 1))
        pre += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (pre.empty()) return false;
      v = v.substr(0, dash);
    }
    while (true) {
      size_t dot = v.find('.');
      std::string_view p = v.substr(0, dot);
      if (p.empty() || !std::all_of(p.begin(), p.end(), IsDigit) || nums.size() == 4) return false;
      nums.push_back(p);
      if (dot == std::string_view::npos) return true;
      v = v.substr(dot + 1);
    }
  };
  std::vector<std::string_view> x, y;
  std::string xp, yp;
  if (!split(a, x, xp) || !split(b, y, yp)) return std::nullopt;
  for (size_t k = 0; k < 4; ++k) {
    std::string_view p = k < x.size() ? x[k] : "0", q = k < y.size() ? y[k] : "0";
    if (int c = CompareDigits(p, q)) return c;
  }
  // The pre-release is attached to a fixed number so that the semver code can order it; only that
  // part can then differ. These strings must stay alive until the comparison, as the parsed values
  // are views into them.
  const std::string sx = xp.empty() ? "0.0.0" : "0.0.0-" + xp;
  const std::string sy = yp.empty() ? "0.0.0" : "0.0.0-" + yp;
  auto px = ParseSemver(sx, false), py = ParseSemver(sy, false);
  if (!px || !py) return std::nullopt;
  return CompareSemverParsed(*px, *py);
}

// ---- PEP 440 -------------------------------------------------------------------------------

struct Pep440 {
  int64_t epoch = 0;
  std::vector<int64_t> release;
  int pre_kind = 3;  // 0 dev-only, 1 a, 2 b, 3 rc... see Key(); 4 means no pre-release
  int64_t pre_num = 0;
  int64_t post = -1;  // -1: none
  int64_t dev = -1;   // -1: none
};

// Reads the parts in a fixed order with one shared index: epoch, release, pre, post, dev. Each
// optional part saves the index and puts it back if its word is absent, and the string is valid
// only if everything is consumed.
std::optional<Pep440> ParsePep440(std::string_view in) {
  std::string v;
  for (char c : in) v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (size_t plus = v.find('+'); plus != std::string::npos) v.resize(plus);  // local label
  if (!v.empty() && v.front() == 'v') v.erase(0, 1);
  Pep440 out;
  size_t i = 0;
  // Stops after 18 digits, which always fit in int64_t. A longer run leaves a digit that no later
  // step accepts, so the final length check rejects the version.
  auto number = [&](int64_t& n) {
    size_t s = i;
    n = 0;
    while (i < v.size() && IsDigit(v[i]) && i - s < 18) n = n * 10 + (v[i++] - '0');
    return i > s;
  };
  int64_t n = 0;
  if (!number(n)) return std::nullopt;
  if (i < v.size() && v[i] == '!') {
    out.epoch = n;
    ++i;
    if (!number(n)) return std::nullopt;
  }
  out.release.push_back(n);
  // Needs a digit after the dot, so that ".post1" and ".dev1" are left for the steps below.
  while (i + 1 < v.size() && v[i] == '.' && IsDigit(v[i + 1])) {
    ++i;
    number(n);
    out.release.push_back(n);
  }
  auto sep = [&] {
    if (i < v.size() && (v[i] == '.' || v[i] == '-' || v[i] == '_')) ++i;
  };
  auto word = [&](std::initializer_list<std::string_view> words) -> std::string_view {
    for (std::string_view w : words)
      if (v.compare(i, w.size(), w) == 0) {
        i += w.size();
        return w;
      }
    return {};
  };
  out.pre_kind = 4;
  size_t save = i;
  sep();
  // Longer words come before their prefixes; with "a" ahead of "alpha", the rest of the word would
  // be left unread.
  std::string_view pre = word({"alpha", "beta", "preview", "pre", "rc", "a", "b", "c"});
  if (!pre.empty()) {
    out.pre_kind = (pre == "a" || pre == "alpha") ? 1 : (pre == "b" || pre == "beta") ? 2 : 3;
    sep();
    if (!number(out.pre_num)) out.pre_num = 0;
  } else {
    i = save;
  }
  save = i;
  sep();
  if (!word({"post", "rev", "r"}).empty()) {
    sep();
    // A bare dash and number is a post release: "1.0-1" means the same as "1.0.post1". The index
    // is reset first because sep() may already have passed the dash.
    if (!number(out.post)) out.post = 0;
  } else if (i = save; i < v.size() && v[i] == '-' && i + 1 < v.size() && IsDigit(v[i + 1])) {
    ++i;
    number(out.post);
  } else {
    i = save;
  }
  save = i;
  sep();
  if (!word({"dev"}).empty()) {
    if (!number(out.dev)) out.dev = 0;
  } else {
    i = save;
  }
  if (i != v.size()) return std::nullopt;
  // A dev release with no pre or post release sorts before every pre-release.
  if (out.pre_kind == 4 && out.post < 0 && out.dev >= 0) out.pre_kind = 0;
  return out;
}

int ComparePep440Parsed(const Pep440& a, const Pep440& b) {
  if (a.epoch != b.epoch) return a.epoch < b.epoch ? -1 : 1;
  size_t n = std::max(a.release.size(), b.release.size());
  for (size_t k = 0; k < n; ++k) {
    int64_t x = k < a.release.size() ? a.release[k] : 0;
    int64_t y = k < b.release.size() ? b.release[k] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // The kind puts "1.0.dev1" < "1.0a1" < "1.0b1" < "1.0rc1" < "1.0". After it, a missing post (-1)
  // sorts below post 0.
  if (a.pre_kind != b.pre_kind) return a.pre_kind < b.pre_kind ? -1 : 1;
  if (a.pre_num != b.pre_num) return a.pre_num < b.pre_num ? -1 : 1;
  if (a.post != b.post) return a.post < b.post ? -1 : 1;
  // No dev part becomes the largest value, so "1.0a1.dev2" sorts before "1.0a1".
  int64_t da = a.dev < 0 ? INT64_MAX : a.dev, db = b.dev < 0 ? INT64_MAX : b.dev;
  if (da != db) return da < db ? -1 : 1;
  return 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<int> CompareVersions(VersionScheme scheme, std::string_view a, std::string_view b) {
  switch (scheme) {
    case VersionScheme::kDpkg:
      return CompareDpkg(a, b);
    case VersionScheme::kRpm:
      return CompareRpm(a, b);
    case VersionScheme::kApk: {
      auto x = ParseApk(a), y = ParseApk(b);
      if (!x || !y) return std::nullopt;
      return CompareApkParsed(*x, *y);
    }
    case VersionScheme::kSemver:
    case VersionScheme::kGo: {
      bool loose = scheme == VersionScheme::kSemver;
      // Go needs the 'v' on both sides and all three numbers; the other scheme sharing this code
      // accepts "1.2" and no prefix.
      if (!loose && (a.substr(0, 1) != "v" || b.substr(0, 1) != "v")) return std::nullopt;
      auto x = ParseSemver(a, loose), y = ParseSemver(b, loose);
      if (!x || !y) return std::nullopt;
      return CompareSemverParsed(*x, *y);
    }
    case VersionScheme::kMaven:
      // An empty string would otherwise parse to one empty qualifier and be ordered like a real
      // version.
      if (a.empty() || b.empty()) return std::nullopt;
      return CompareMaven(a, b);
    case VersionScheme::kGem: {
      auto x = GemSegments(a), y = GemSegments(b);
      if (!x || !y) return std::nullopt;
      return CompareGemParsed(*x, *y);
    }
    case VersionScheme::kNuGet:
      return CompareNuGet(a, b);
    case VersionScheme::kPep440: {
      auto x = ParsePep440(a), y = ParsePep440(b);
      if (!x || !y) return std::nullopt;
      return ComparePep440Parsed(*x, *y);
    }
  }
  return std::nullopt;
}

// "||" separates alternatives, and commas separate terms that must all hold: 1.7 fails
// ">=1.0,<1.5||==2.0". Evaluation doesn't stop early, so a malformed or incomparable term gives an
// error even when the answer is already settled.
Result<bool> SatisfiesConstraint(VersionScheme scheme, std::string_view version,
                                 std::string_view constraint) {
  constraint = Trim(constraint);
  if (constraint.empty()) return true;
  bool any = false;
  size_t start = 0;
  while (start <= constraint.size()) {
    size_t bar = constraint.find("||", start);
    std::string_view alt =
        Trim(constraint.substr(start, bar == std::string_view::npos ? bar : bar - start));
    bool all = true;
    size_t s = 0;
    // Reaching alt.size() is intended: after a trailing comma it yields an empty term, which is
    // reported as an error instead of being ignored.
    while (s <= alt.size()) {
      size_t comma = alt.find(',', s);
      std::string_view term =
          Trim(alt.substr(s, comma == std::string_view::npos ? comma : comma - s));
      std::string_view op;
      // Two-character operators come first; otherwise "<=1.0" would match "<" and leave "=1.0" as
      // the bound.
      for (std::string_view o : {"<=", ">=", "!=", "==", "<", ">", "="})
        if (term.substr(0, o.size()) == o) {
          op = o;
          break;
        }
      if (op.empty()) return Error("bad constraint term \"" + std::string(term) + "\"");
      std::string_view bound = Trim(term.substr(op.size()));
      auto c = CompareVersions(scheme, version, bound);
      if (!c)
        return Error("cannot compare \"" + std::string(version) + "\" with \"" +
                     std::string(bound) + "\"");
      bool ok = op == "<"    ? *c < 0
                : op == "<=" ? *c <= 0
                : op == ">"  ? *c > 0
                : op == ">=" ? *c >= 0
                : op == "!=" ? *c != 0
                             : *c == 0;
      all = all && ok;
      if (comma == std::string_view::npos) break;
      s = comma + 1;
    }
    any = any || all;
    if (bar == std::string_view::npos) break;
    start = bar + 2;
  }
  return any;
}

}  // namespace zx::vulscan
