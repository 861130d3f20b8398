/*
 * Cuts text into lower-cased words and sorts out the English stop words. Bytes are decoded into
 * classified code points, neighbours are tested for a word break, and each unbroken run that
 * starts at a letter, digit or underscore is cut from the original bytes. The functions that
 * return or append terms share this one pass and differ in which stop words they drop and where
 * the terms go. The only state kept between calls is the stop word set, built once and then just
 * read.
 */
#include "pkg/searchindex/analyzer.h"

#include <cstdint>
#include <iterator>
#include <unordered_set>

namespace zephranox::searchindex {
namespace {

// The Snowball English stop word list.
constexpr std::string_view kStopWords[] = {
    "a",          "about",   "above",     "after",   "again",    "against",    "all",    "am",
    "an",         "and",     "any",       "are",     "aren't",   "as",         "at",     "be",
    "because",    "been",    "before",    "being",   "below",    "between",    "both",   "but",
    "by",         "can't",   "cannot",    "could",   "couldn't", "did",        "didn't", "do",
    "does",       "doesn't", "doing",     "don't",   "down",     "during",     "each",   "few",
    "for",        "from",    "further",   "had",     "hadn't",   "has",        "hasn't", "have",
    "haven't",    "having",  "he",        "he'd",    "he'll",    "he's",       "her",    "here",
    "here's",     "hers",    "herself",   "him",     "himself",  "his",        "how",    "how's",
    "i",          "i'd",     "i'll",      "i'm",     "i've",     "if",         "in",     "into",
    "is",         "isn't",   "it",        "it's",    "its",      "itself",     "let's",  "me",
    "more",       "most",    "mustn't",   "my",      "myself",   "no",         "nor",    "not",
    "of",         "off",     "on",        "once",    "only",     "or",         "other",  "ought",
    "our",        "ours",    "ourselves", "out",     "over",     "own",        "same",   "shan't",
    "she",        "she'd",   "she'll",    "she's",   "should",   "shouldn't",  "so",     "some",
    "such",       "than",    "that",      "that's",  "the",      "their",      "theirs", "them",
    "themselves", "then",    "there",     "there's", "these",    "they",       "they'd", "they'll",
    "they're",    "they've", "this",      "those",   "through",  "to",         "too",    "under",
    "until",      "up",      "very",      "was",     "wasn't",   "we",         "we'd",   "we'll",
    "we're",      "we've",   "were",      "weren't", "what",     "what's",     "when",   "when's",
    "where",      "where's", "which",     "while",   "who",      "who's",      "whom",   "why",
    "why's",      "with",    "won't",     "would",   "wouldn't", "you",        "you'd",  "you'll",
    "you're",     "you've",  "your",      "yours",   "yourself", "yourselves",
};

// Word-break classes of the rules used here.
enum class Cls { kOther, kLetter, kDigit, kExtendNumLet, kMidLetter, kMidNum, kMidNumLet };

Cls Classify(uint32_t cp) {
  if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z')) return Cls::kLetter;
  if (cp >= '0' && cp <= '9') return Cls::kDigit;
  if (cp == '_') return Cls::kExtendNumLet;
  if (cp == ':' || cp == 0xB7) return Cls::kMidLetter;
  if (cp == ',' || cp == ';') return Cls::kMidNum;
  // The curly apostrophe U+2019 has to be matched here, ahead of the 0x2000 to 0x206F range below,
  // which would make it a break and split contractions written with it.
  if (cp == '.' || cp == '\'' || cp == 0x2019) return Cls::kMidNumLet;
  if (cp < 0x80) return Cls::kOther;
  // Punctuation and spaces of the Latin-1 and general punctuation blocks break words; other
  // code points are taken as letters, which is enough for the texts of Kubernetes objects.
  if (cp < 0xC0 || (cp >= 0x2000 && cp <= 0x206F) || cp == 0xD7 || cp == 0xF7 || cp == 0x3000)
    return Cls::kOther;
  return Cls::kLetter;
}

// The byte range is half-open and indexes the decoded text, so a word is cut from its first code
// point's begin to its last one's end without encoding anything again.
struct CodePoint {
  uint32_t cp;
  std::size_t begin, end;  // byte range
  Cls cls;
};

// Decodes UTF-8 without ever failing: malformed input becomes U+FFFD, and each pass consumes at
// least one byte. For example E2 80 99 starts as 0x02, becomes 0x80 after the second byte and
// 0x2019 after the third.
std::vector<CodePoint> Decode(std::string_view s) {
  std::vector<CodePoint> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    uint32_t cp = b;
    std::size_t n = 1;
    if (b >= 0xF0) {
      n = 4;
      cp = b & 0x07;
    } else if (b >= 0xE0) {
      n = 3;
      cp = b & 0x0F;
    } else if (b >= 0xC0) {
      n = 2;
      cp = b & 0x1F;
    }
    if (n > 1) {
      // A sequence cut off by the end of the text takes only its lead byte; with n at 1 the loop
      // below does not run, so nothing is read past the end.
      if (i + n > s.size()) n = 1, cp = 0xFFFD;
      for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
          // Stops before the byte that does not continue the sequence, so that byte is decoded
          // afresh as the start of the next code point.
          n = k;
          cp = 0xFFFD;
          break;
        }
        cp = (cp << 6) | (c & 0x3F);
      }
    } else if (b >= 0x80) {
      // A continuation byte with no lead. U+FFFD classifies as a letter, so malformed bytes do not
      // break a word and come out unchanged.
      cp = 0xFFFD;
    }
    out.push_back(CodePoint{cp, i, i + n, Classify(cp)});
    i += n;
  }
  return out;
}

bool IsWordy(Cls c) { return c == Cls::kLetter || c == Cls::kDigit || c == Cls::kExtendNumLet; }

// Whether there is no word break between positions i and i + 1.
bool Joins(const std::vector<CodePoint>& cps, std::size_t i) {
  const Cls a = cps[i].cls;
  const Cls b = cps[i + 1].cls;
  // Past the end counts as a break, so the final dot of "web." is not joined to the word. The
  // caller guarantees that i + 1 exists.
  const auto at = [&](std::size_t k) { return k < cps.size() ? cps[k].cls : Cls::kOther; };
  if (IsWordy(a) && IsWordy(b)) return true;  // letters, digits and "_" run together
  const bool mid_letter = b == Cls::kMidLetter || b == Cls::kMidNumLet;
  const bool mid_num = b == Cls::kMidNum || b == Cls::kMidNumLet;
  // A middle character joins only between two letters or two digits: "1.25" stays whole, while
  // "1.a" breaks at the dot.
  if (a == Cls::kLetter && mid_letter && at(i + 2) == Cls::kLetter) return true;
  if (a == Cls::kDigit && mid_num && at(i + 2) == Cls::kDigit) return true;
  const bool a_mid_letter = a == Cls::kMidLetter || a == Cls::kMidNumLet;
  const bool a_mid_num = a == Cls::kMidNum || a == Cls::kMidNumLet;
  // The same condition seen from the middle character, looking back one place. Both sides must
  // agree, or a word could end in its punctuation.
  if (a_mid_letter && b == Cls::kLetter && i > 0 && cps[i - 1].cls == Cls::kLetter) return true;
  if (a_mid_num && b == Cls::kDigit && i > 0 && cps[i - 1].cls == Cls::kDigit) return true;
  return false;
}

// Changes A to Z only; bytes of multi-byte characters pass through, so accented capitals keep
// their case.
std::string LowerUtf8(std::string_view word) {
  std::string out(word);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Calls `emit(word, stop)` for every word of `text`, lower-cased; `stop` tells a stop word.
template <typename F>
void EachWord(std::string_view text, F&& emit) {
  const std::vector<CodePoint> cps = Decode(text);
  std::size_t i = 0;
  while (i < cps.size()) {
    if (!IsWordy(cps[i].cls)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j + 1 < cps.size() && Joins(cps, j)) ++j;
    std::string word = LowerUtf8(text.substr(cps[i].begin, cps[j].end - cps[i].begin));
    // Tested after lower-casing, as the stop word list is in lower case, and before the word is
    // moved away.
    const bool stop = IsStopWord(word);
    emit(std::move(word), stop);
    i = j + 1;
  }
}

template <typename F>
void EachTerm(std::string_view text, F&& emit) {
  EachWord(text, [&](std::string word, bool stop) {
    if (!stop) emit(std::move(word));
  });
}

}  // namespace

bool IsStopWord(std::string_view w) {
  // The views point at string literals, so they stay valid for the life of the set.
  static const std::unordered_set<std::string_view> words(std::begin(kStopWords),
                                                          std::end(kStopWords));
  return words.count(w) > 0;
}

std::vector<std::string> Analyze(std::string_view text) {
  std::vector<std::string> out;
  EachTerm(text, [&](std::string w) { out.push_back(std::move(w)); });
  return out;
}

// Words are collected first because the last one is known only at the end of the text. "over-the"
// gives just "the": both are stop words, but only the last is kept. Trailing blanks or punctuation
// do not change which word is last.
std::vector<std::string> AnalyzeTyped(std::string_view text) {
  std::vector<std::pair<std::string, bool>> words;
  EachWord(text, [&](std::string w, bool stop) { words.emplace_back(std::move(w), stop); });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (!words[i].second || i + 1 == words.size()) out.push_back(std::move(words[i].first));
  return out;
}

// The space after each term lets several texts be appended in turn without their terms running
// together; a text without terms leaves `out` as it was.
void AppendTerms(std::string_view text, std::string& out) {
  EachTerm(text, [&](std::string w) {
    out += w;
    out += ' ';
  });
}

}  // namespace zephranox::searchindex
