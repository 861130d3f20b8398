#pragma once

#include <string>

#include <boost/json/value.hpp>

// The event watcher's change record.
namespace zephranox::event {

struct Event {
  std::string Namespace;  // empty for cluster-scoped objects
  std::string Kind;
  std::string ApiVersion;
  std::string Component;  // the cluster name
  std::string Host;       // the cluster name
  std::string Reason;     // "Created", "Updated" or "Deleted"
  std::string Status;     // "Normal", "Warning" or "Danger"
  std::string Name;
  boost::json::value Obj;
  boost::json::value OldObj;
};

}  // namespace zephranox::event
