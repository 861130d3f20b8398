#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zx {

// What replaces a secret in a log line.
inline constexpr std::string_view kRedacted = "***";

// True for a command-line flag whose value is a secret ("--token", "--password",
// "--from-literal", ...). Takes the flag without its "=value" part.
bool IsSecretFlag(std::string_view flag);

// The arguments of a command with the value of every secret-bearing flag replaced by "***", in
// both the "--flag=value" and the "--flag value" forms. "--from-literal=key=value" keeps its key
// ("--from-literal=key=***"), so a log still says which entry was set.
std::vector<std::string> RedactArgs(std::span<const std::string> args);

// The same for a shell line: words are found as a POSIX shell splits them (single and double
// quotes, backslashes), and the whole of a secret value, its quotes included, is replaced.
std::string RedactCommandLine(std::string_view line);

// An address with the password of its user part replaced by "***"
// ("https://me:pw@host/x" -> "https://me:***@host/x"); a user part without a password, which
// may be a token, is replaced whole ("https://***@host/x"). Other texts come back unchanged.
std::string RedactURLCredentials(std::string_view url);

}  // namespace zx
