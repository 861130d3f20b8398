#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

// What the canvas and the dependency graph read alike from an object.
namespace zephranox::canvas::detail {

// metadata.labels as a map of texts (in `storage`); null when there are none (or they are no map
// of texts).
boost::json::value LabelsOf(const boost::json::object& obj, boost::json::storage_ptr storage = {});
std::optional<std::chrono::system_clock::time_point> CreatedAt(const boost::json::object& obj);
// The creation time in the graphs' local-time form; the zero time when it is missing.
std::string CreatedAtText(const boost::json::object& obj);
std::string CreatedAtText(std::optional<std::chrono::system_clock::time_point> created);
// The map entries of metadata.ownerReferences, in order.
std::vector<const boost::json::object*> OwnerRefs(const boost::json::object& obj);

}  // namespace zephranox::canvas::detail
