#pragma once

#include <memory>
#include <string>

#include <boost/json/object.hpp>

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
  // The object and, for an update, the previous one; shared with the watcher's cache and never
  // changed. Either may be null.
  std::shared_ptr<const boost::json::object> Obj;
  std::shared_ptr<const boost::json::object> OldObj;

  // The one-line text of the change, by Kind.
  std::string Message() const;
};

}  // namespace zephranox::event
