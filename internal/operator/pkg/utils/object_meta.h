#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

namespace zephranox::utils {

// The standard metadata of an API object, as far as the service reads it.
struct ObjectMeta {
  std::string Name;
  std::string Namespace;  // empty for cluster-scoped objects
  std::string UID;
  std::string ResourceVersion;
  // Whole seconds, as the API writes them; none when absent or unreadable.
  std::optional<std::chrono::system_clock::time_point> CreationTimestamp;
  std::map<std::string, std::string> Labels;
};

// The metadata of any API object, typed or a custom resource's; an empty record for no object.
ObjectMeta GetObjectMetaData(const boost::json::object* obj);

}  // namespace zephranox::utils
