#pragma once

// A plugin: a group of commands invoked as "plugin:<name>|<command>", each call already passed
// by the permission authority, with what the grant gives it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zx/app/invoke.h"
#include "zx/desktop/grant.h"

namespace zx::desktop {

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // False for a command the plugin does not have (the framework then answers
  // "Command <key> not found"). Otherwise the invocation is answered, now or later.
  virtual bool Handle(std::string_view command, zx::app::Invocation& inv,
                      const Granted& granted) = 0;
};

// The value of a key, or null.
const boost::json::value* Arg(const boost::json::object& o, std::string_view key);
std::string StringArg(const boost::json::object& o, std::string_view key);
// A whole non-negative number (rids, lengths, positions, handler ids); nullopt otherwise.
std::optional<std::uint64_t> WholeArg(const boost::json::object& o, std::string_view key);

// Runs `fn` on the application's worker pool (inline without an application) and answers `inv`
// with its value or its error text.
void AnswerLater(zx::app::Invocation& inv, std::function<Result<boost::json::value>()> fn);

// Bytes from a list of byte values or a base64 text; base64 text of bytes.
Result<std::string> BytesArg(const boost::json::value* v);
std::string Base64(std::string_view bytes);

}  // namespace zx::desktop
