/*
 * Turns a log call into one JSON line and passes it to a replaceable function. With the default
 * function, a line goes from Log through WriteLimited and the default limiter to WriteLine, which
 * formats it with the current time and writes it to standard error. LogEverySecond puts a stricter
 * limiter in front and then goes on through Log, so its lines also reach a writer set by
 * SetLogFunc. A limiter recognises repeats by the formatted text at time zero, decides under its
 * lock and calls its output function after releasing it.
 */
#include "pkg/logger/logger.h"

#include <unistd.h>

#include <cctype>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "pkg/utils/text_forms.h"
#include "zx/base/write_all.h"

namespace zephranox::logger {
namespace {

// `s` as a JSON string, written straight into `out`: quotes and backslashes escaped, control
// characters as their short escapes or \u00XX, every other byte as it is.
void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t plain = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    // Without the cast, bytes of 0x80 and up would be negative where char is signed, compare below
    // 0x20 and be escaped, which would break UTF-8 text.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the run of plain bytes before this one in a single step. For a"b the quote at index 1
    // copies "a" and sets plain to 2; the append after the loop brings "b".
    out.append(s, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(s, plain, s.size() - plain);
  out += '"';
}

const char* LevelName(unsigned level) {
  switch (level) {
    case LevelWarn:
      return "warn";
    case LevelError:
      return "error";
    // A level without a name of its own, such as 7, is written as "info" too.
    default:
      return "info";
  }
}

// The writer that Log calls through. Never fails and throws nothing.
void WriteLine(unsigned level, const Fields& fields, const LogError& err, std::string_view msg,
               const SourceLocation& where) {
  // An exception here, such as a failed allocation while formatting, costs the line and does not
  // reach the code that logged.
  try {
    zx::WriteAll(STDERR_FILENO, FormatLine(level, fields, err, msg, where, std::time(nullptr)));
  } catch (...) {
  }
}

// The members every line writes itself; a field never takes one of these keys.
bool ReservedKey(std::string_view key) {
  return key == "level" || key == "time" || key == "message" || key == "source" || key == "line" ||
         key == "error";
}

// The key a field is written under: its own, or for a reserved one "field" and the key with
// its first letter raised ("source" gives "fieldSource"), again until no other field has it.
std::string FieldKey(const Fields& fields, const std::string& key) {
  if (!ReservedKey(key)) return key;
  std::string out = key;
  // If "fieldSource" is taken as well, the next round gives "fieldFieldSource". The key grows each
  // round and the fields are finite, so the loop ends.
  do {
    out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    out = "field" + out;
  } while (fields.contains(out));
  return out;
}

RateLimitedWriter& DefaultWriter() {
  static RateLimitedWriter writer({}, WriteLine);
  return writer;
}

void WriteLimited(unsigned level, const Fields& fields, const LogError& err, std::string_view msg,
                  const SourceLocation& where) {
  DefaultWriter()(level, fields, err, msg, where);
}

// Returned by reference so that SetLogFunc can assign to it. No lock guards it.
LogFunc& CurrentLogFunc() {
  static LogFunc f = WriteLimited;
  return f;
}

}  // namespace

void LogError::AppendTo(std::string& out) const {
  out += "\"error\":";
  struct Visitor {
    std::string& out;
    // FormatLine leaves an empty error out before it gets here, so this null is for direct callers
    // of AppendTo.
    void operator()(std::monostate) { out += "null"; }
    void operator()(const zx::Error& e) { AppendString(out, utils::ErrorText(e)); }
    void operator()(const std::vector<std::optional<zx::Error>>& list) {
      out += '[';
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        if (list[i]) {
          AppendString(out, utils::ErrorText(*list[i]));
        } else {
          out += "null";
        }
      }
      out += ']';
    }
    void operator()(std::int64_t n) { out += std::to_string(n); }
    void operator()(const std::string& s) { AppendString(out, s); }
    // serialize already returns finished JSON; passing it through AppendString would quote and
    // escape it a second time.
    void operator()(const boost::json::value& v) { out += boost::json::serialize(v); }
  };
  std::visit(Visitor{out}, value_);
}

std::string FormatLine(unsigned level, const Fields& fields, const LogError& err,
                       std::string_view msg, const SourceLocation& where, std::time_t now) {
  std::string line = "{\"level\":\"";
  line += LevelName(level);
  line += '"';
  // The map yields its keys in sorted order, so equal fields give equal text. The limiter needs
  // this to recognise a repeat.
  for (const auto& [key, value] : fields) {
    line += ',';
    AppendString(line, FieldKey(fields, key));
    line += ':';
    AppendString(line, value);
  }
  // Without a file name the line number means nothing, so both members are left out together.
  if (where.file_name() != nullptr && where.file_name()[0] != '\0') {
    line += ",\"source\":";
    AppendString(line, where.file_name());
    line += ",\"line\":";
    line += std::to_string(where.line());
  }
  if (!err.empty()) {
    line += ',';
    err.AppendTo(line);
  }
  line += ",\"time\":";
  AppendString(line, utils::Rfc3339(now));
  if (!msg.empty()) {
    line += ",\"message\":";
    AppendString(line, msg);
  }
  line += "}\n";
  return line;
}

void Log(unsigned level, const Fields& fields, const LogError& err, std::string_view msg,
         const SourceLocation& where) {
  const LogFunc& f = CurrentLogFunc();
  if (f) f(level, fields, err, msg, where);
}

// An empty function brings back the default path, so SetLogFunc(nullptr) ends a capture.
void SetLogFunc(LogFunc f) { CurrentLogFunc() = f ? std::move(f) : LogFunc(WriteLimited); }

namespace {

// The lines of LogEverySecond: at most one a second for each, on through Log.
RateLimitedWriter& EverySecondWriter() {
  static RateLimitedWriter writer(
      {.interval = std::chrono::seconds(1), .burst = 1},
      [](unsigned level, const Fields& fields, const LogError& err, std::string_view msg,
         const SourceLocation& where) { Log(level, fields, err, msg, where); });
  return writer;
}

}  // namespace

void LogEverySecond(unsigned level, const Fields& fields, const LogError& err, std::string_view msg,
                    const SourceLocation& where) {
  EverySecondWriter()(level, fields, err, msg, where);
}

void FlushLog() {
  // This order matters: what the first flush reports goes through Log into the default writer,
  // which may hold it back in turn. Flushing the default writer second brings that out as well.
  EverySecondWriter().Flush();
  DefaultWriter().Flush();
}

RateLimitedWriter::RateLimitedWriter(Options options, LogFunc out, Clock clock)
    : options_(options), out_(std::move(out)), clock_(std::move(clock)) {}

void RateLimitedWriter::Write(unsigned level, const Fields& fields, const LogError& err,
                              std::string_view msg, const SourceLocation& where,
                              std::uint64_t suppressed) const {
  if (suppressed == 0) {
    out_(level, fields, err, msg, where);
    return;
  }
  // The caller's fields are const, so the count goes into a copy; it replaces a field already
  // named "suppressed".
  Fields counted = fields;
  counted["suppressed"] = std::to_string(suppressed);
  out_(level, counted, err, msg, where);
}

// The caller holds mu_. Nothing is written here: the runs are moved to `due` so that the caller
// can write them after unlocking.
void RateLimitedWriter::Sweep(std::chrono::steady_clock::time_point now, bool all,
                              std::vector<Held>& due) {
  for (auto it = lines_.begin(); it != lines_.end();) {
    // The end of the interval counts as over: with 1000 ms, a run is kept at 999 ms and taken out
    // at 1000 ms.
    if (!all && now < it->second.start + options_.interval) {
      ++it;
      continue;
    }
    if (it->second.suppressed > 0) due.push_back(std::move(it->second));
    it = lines_.erase(it);
  }
}

void RateLimitedWriter::operator()(unsigned level, const Fields& fields, const LogError& err,
                                   std::string_view msg, const SourceLocation& where) {
  // The identity of a line is its text at a fixed time.
  std::string key = FormatLine(level, fields, err, msg, where, 0);
  const auto now = clock_();
  std::vector<Held> due;
  bool pass = true;
  std::uint64_t suppressed = 0;
  {
    std::lock_guard lock(mu_);
    auto it = lines_.find(key);
    if (it == lines_.end()) {
      // When the table is full the line is not recorded, and `pass` stays true.
      if (lines_.size() < options_.max_tracked) {
        lines_.emplace(std::move(key),
                       Held{level, fields, err, std::string(msg), where, now, 1, 0});
      }
    } else if (now >= it->second.start + options_.interval) {
      // Takes the count for the line about to be written and starts the new interval at zero, so
      // no held-back line is counted twice.
      suppressed = std::exchange(it->second.suppressed, 0);
      it->second.start = now;
      it->second.passed = 1;
    } else if (it->second.passed < options_.burst) {
      // The first line was stored with passed = 1. With a burst of 2, the second raises it to 2
      // and the third is held back.
      ++it->second.passed;
    } else {
      ++it->second.suppressed;
      pass = false;
    }
    // The other runs whose interval is over; this line's own is current now.
    if (now >= next_sweep_) {
      // A sweep walks the whole table under the lock, so it runs at most once per interval and not
      // on each call.
      Sweep(now, false, due);
      next_sweep_ = now + options_.interval;
    }
  }
  // Written after unlocking, so slow output does not block other threads at mu_. Ended runs come
  // before the line that brought them out.
  for (const auto& h : due) Write(h.level, h.fields, h.err, h.msg, h.where, h.suppressed);
  if (pass) Write(level, fields, err, msg, where, suppressed);
}

void RateLimitedWriter::Flush() {
  std::vector<Held> due;
  {
    std::lock_guard lock(mu_);
    // Empties the table, so a line that comes again after a flush starts a new run with its full
    // burst.
    Sweep(clock_(), true, due);
  }
  for (const auto& h : due) Write(h.level, h.fields, h.err, h.msg, h.where, h.suppressed);
}

}  // namespace zephranox::logger
