/*
 * Replaces secret values in argument lists, command lines and URLs with a fixed marker. The two
 * command forms match flags exactly against one table and share RedactValue. A command line is
 * first cut into words that remember their place in the raw text, so the text around a rewritten
 * word is copied unchanged. The URL form goes by position and uses no table.
 */
#include "zx/base/redact.h"

#include <algorithm>
#include <array>

namespace zx {
namespace {

constexpr std::array<std::string_view, 10> kSecretFlags = {
    "--token",
    "--password",
    "--from-literal",
    "--docker-password",
    "--client-key-data",
    "--auth-provider-arg",
    "--pass-credentials-value",
    "--key-password",
    "--cert-password",
    "--secret",
};

// The redacted form of the value that follows `flag`.
std::string RedactValue(std::string_view flag, std::string_view value) {
  // The key stays readable: user=abc keeps user= and loses abc. Without an = the whole value is
  // replaced.
  if (flag == "--from-literal") {
    std::size_t eq = value.find('=');
    if (eq != std::string_view::npos)
      return std::string(value.substr(0, eq + 1)) + std::string(kRedacted);
  }
  return std::string(kRedacted);
}

// begin and end are a half-open byte range in the raw line, quotes included, so replacing the
// range removes the quotes along with the value.
struct Word {
  std::size_t begin;
  std::size_t end;
  std::string text;  // the word after quote removal
};

std::vector<Word> ShellWords(std::string_view line) {
  std::vector<Word> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n')) ++i;
    if (i >= line.size()) break;
    Word w{i, i, {}};
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n') {
      char c = line[i];
      if (c == '\'') {
        // A backslash means nothing inside single quotes. An unclosed quote runs to the end of the
        // line.
        std::size_t close = line.find('\'', i + 1);
        if (close == std::string_view::npos) close = line.size();
        w.text.append(line.substr(i + 1, close - i - 1));
        i = std::min(close + 1, line.size());
      } else if (c == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') {
          // The character after a backslash is taken as it is, so an escaped quote does not end
          // the string.
          if (line[i] == '\\' && i + 1 < line.size()) ++i;
          w.text.push_back(line[i++]);
        }
        if (i < line.size()) ++i;
      } else if (c == '\\' && i + 1 < line.size()) {
        w.text.push_back(line[i + 1]);
        i += 2;
      } else {
        w.text.push_back(c);
        ++i;
      }
    }
    w.end = i;
    words.push_back(std::move(w));
  }
  return words;
}

}  // namespace

bool IsSecretFlag(std::string_view flag) {
  return std::find(kSecretFlags.begin(), kSecretFlags.end(), flag) != kSecretFlags.end();
}

std::vector<std::string> RedactArgs(std::span<const std::string> args) {
  std::vector<std::string> out(args.begin(), args.end());
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::string_view arg = args[i];
    // By convention, what follows -- is not a flag, so the rest stays as copied.
    if (arg == "--") break;
    std::size_t eq = arg.find('=');
    std::string_view flag = arg.substr(0, eq);
    if (!IsSecretFlag(flag)) continue;
    if (eq != std::string_view::npos) {
      out[i] = std::string(flag) + "=" + RedactValue(flag, arg.substr(eq + 1));
    } else if (i + 1 < out.size()) {
      // The next argument is the value whatever it looks like, and it is skipped so that it is not
      // read as a flag itself.
      out[i + 1] = RedactValue(flag, args[i + 1]);
      ++i;
    }
  }
  return out;
}

std::string RedactCommandLine(std::string_view line) {
  std::vector<Word> words = ShellWords(line);
  std::string out;
  std::size_t copied = 0;
  // Words must come in line order, as copied only moves forward. In --token='a b' x the first word
  // spans bytes 0 to 13, so the output is --token=, the marker, then the untouched " x".
  auto replace = [&](const Word& w, const std::string& with) {
    out.append(line.substr(copied, w.begin - copied));
    out.append(with);
    copied = w.end;
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& text = words[i].text;
    std::size_t eq = text.find('=');
    std::string_view flag = std::string_view(text).substr(0, eq);
    if (!IsSecretFlag(flag)) continue;
    if (eq != std::string::npos) {
      replace(words[i],
              std::string(flag) + "=" + RedactValue(flag, std::string_view(text).substr(eq + 1)));
    } else if (i + 1 < words.size()) {
      replace(words[i + 1], RedactValue(flag, words[i + 1].text));
      ++i;
    }
  }
  out.append(line.substr(copied));
  return out;
}

std::string RedactURLCredentials(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  // The last @ before the path, query or fragment ends the credentials: in u:p@w@host the password
  // is p@w. An @ in the path does not count.
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  const std::string_view user_part = url.substr(authority, at - authority);
  const std::size_t colon = user_part.find(':');
  std::string out(url.substr(0, authority));
  // With user:pw the name and colon stay. A part with no colon may itself be a token, so it is
  // replaced whole.
  if (colon != std::string_view::npos) out += user_part.substr(0, colon + 1);
  out += kRedacted;
  out += url.substr(at);
  return out;
}

}  // namespace zx
