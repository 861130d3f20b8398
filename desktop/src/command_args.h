#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zx/base/result.h"

namespace app_lib {

// Argument extraction for native commands. A missing required key fails with
//   invalid args `<key>` for command `<command>`: command <command> missing required key <key>
// and a value of the wrong type with the same outer text and the decoder's message.
// Optional arguments that are absent or null give none; extra keys are ignored.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const boost::json::object& args)
      : command_(command), args_(args) {}

  zx::Result<std::string> Text(std::string_view key) const;
  zx::Result<uint16_t> U16(std::string_view key) const;
  zx::Result<double> Number(std::string_view key) const;
  zx::Result<std::optional<std::string>> OptText(std::string_view key) const;
  zx::Result<std::optional<uint16_t>> OptU16(std::string_view key) const;

 private:
  zx::Error Invalid(std::string_view key, const std::string& reason) const;
  const boost::json::value* Find(std::string_view key) const;

  std::string command_;
  const boost::json::object& args_;
};

}  // namespace app_lib
