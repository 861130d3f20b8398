#pragma once

#include <map>
#include <string>
#include <vector>

#include "zx/base/result.h"

namespace zephranox::config {

enum class FlagKind { kBool, kString, kUint };

struct FlagDef {
  std::string name;
  FlagKind kind;
  std::string default_value;  // as text
  std::string help;
};

// A small command-line flag parser: flags take one or two dashes, the value either after "="
// or as the next argument; a boolean flag may stand alone (true) but takes its value only after
// "=". Parsing stops at the first argument that is not a flag or after "--".
class FlagSet {
 public:
  FlagSet(std::string name, std::vector<FlagDef> flags);

  // Parses the arguments (without the program name). On failure the problem and the usage are
  // written to standard error and returned; "-h" and "-help" fail with "help requested".
  zx::Status Parse(const std::vector<std::string>& args);

  const std::vector<FlagDef>& Flags() const { return flags_; }
  // The flags given on the command line, by name, with their values as text.
  const std::map<std::string, std::string>& Given() const { return given_; }
  // The usage text, headed with the set's name.
  std::string Usage() const;

 private:
  zx::Status ParseOne(const std::vector<std::string>& args, size_t& i, bool& done);
  const FlagDef* Find(const std::string& name) const;

  std::string name_;
  std::vector<FlagDef> flags_;
  std::map<std::string, std::string> given_;
};

// Weak conversions from text, shared by the flag parser and the settings decoding.
zx::Result<bool> ParseBoolText(const std::string& text);
zx::Result<unsigned long long> ParseUintText(const std::string& text);

}  // namespace zephranox::config
