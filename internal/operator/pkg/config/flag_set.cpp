/*
 * Turns command-line arguments into a map from flag name to value text, checked against a table of
 * flag definitions. The parse loop hands the arguments one position at a time to a helper that
 * advances the shared index and says when the flags have ended. Values are validated here but
 * stored as text, so converting them is left to the caller. The first bad argument stops the
 * parse, and its message is written to standard error together with the usage.
 */
#include "pkg/config/flag_set.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace zephranox::config {

// The spelling must match exactly: "True" is accepted, while "tRUE", "yes" and the empty text are
// errors.
zx::Result<bool> ParseBoolText(const std::string& text) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue)
    if (text == t) return true;
  for (const char* f : kFalse)
    if (text == f) return false;
  return zx::Error("invalid syntax");
}

zx::Result<unsigned long long> ParseUintText(const std::string& text) {
  // strtoull alone would skip leading blanks and take a sign, turning "-1" into a huge number, so
  // anything but digits is refused first.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return zx::Error("invalid syntax");
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise look like a failure.
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return zx::Error("value out of range");
  return v;
}

FlagSet::FlagSet(std::string name, std::vector<FlagDef> flags)
    : name_(std::move(name)), flags_(std::move(flags)) {}

const FlagDef* FlagSet::Find(const std::string& name) const {
  for (const auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  std::vector<const FlagDef*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  // Pointers are sorted instead of the definitions, so the declared order in the set stays as it
  // was.
  std::sort(sorted.begin(), sorted.end(),
            [](const FlagDef* a, const FlagDef* b) { return a->name < b->name; });
  for (const FlagDef* f : sorted) {
    out += "  -" + f->name;
    if (f->kind == FlagKind::kString) out += " string";
    if (f->kind == FlagKind::kUint) out += " uint";
    out += "\n    \t" + f->help;
    // Defaults that equal the kind's zero value are not printed. A port default of 4688 gives "
    // (default 4688)"; a uint default of 0 gives nothing.
    const bool zero = f->default_value.empty() || f->default_value == "false" ||
                      (f->kind == FlagKind::kUint && f->default_value == "0");
    if (!zero) {
      out += f->kind == FlagKind::kString ? " (default \"" + f->default_value + "\")"
                                          : " (default " + f->default_value + ")";
    }
    out += "\n";
  }
  return out;
}

zx::Status FlagSet::ParseOne(const std::vector<std::string>& args, size_t& i, bool& done) {
  const std::string& arg = args[i];
  // A lone "-" is too short to be a flag and counts as a positional argument.
  if (arg.size() < 2 || arg[0] != '-') {
    done = true;  // the first non-flag argument ends the flags
    return zx::Ok();
  }
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags
      ++i;
      done = true;
      return zx::Ok();
    }
  }
  std::string name = arg.substr(dashes);
  // Refuses forms such as "---x" and "-=v", which leave no usable name after the dashes.
  if (name.empty() || name[0] == '-' || name[0] == '=') return zx::Error("bad flag syntax: " + arg);
  ++i;
  bool has_value = false;
  std::string value;
  // Only the first "=" splits, so "-base-url=/a=b" gives the value "/a=b".
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  const FlagDef* def = Find(name);
  // The help names are tested only after the lookup fails, so a set that defines its own "h" flag
  // keeps it.
  if (def == nullptr) {
    if (name == "help" || name == "h") return zx::Error("help requested");
    return zx::Error("flag provided but not defined: -" + name);
  }
  if (def->kind == FlagKind::kBool) {
    if (!has_value) {
      value = "true";
    } else if (auto b = ParseBoolText(value); !b.ok()) {
      return zx::Error("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
    }
  } else {
    if (!has_value) {
      if (i >= args.size()) return zx::Error("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "-kubeconfig -help" stores "-help" as
      // the path.
      value = args[i++];
    }
    if (def->kind == FlagKind::kUint && !ParseUintText(value).ok())
      return zx::Error("invalid value \"" + value + "\" for flag -" + name + ": parse error");
  }
  // A flag given twice keeps the later value.
  given_[name] = value;
  return zx::Ok();
}

zx::Status FlagSet::Parse(const std::vector<std::string>& args) {
  // Each parse starts afresh, so flags from an earlier call do not linger.
  given_.clear();
  size_t i = 0;
  bool done = false;
  while (i < args.size() && !done) {
    zx::Status st = ParseOne(args, i, done);
    if (!st.ok()) {
      std::string text = st.error().what() + "\n" + Usage();
      (void)!::write(STDERR_FILENO, text.data(), text.size());
      return st;
    }
  }
  return zx::Ok();
}

}  // namespace zephranox::config
