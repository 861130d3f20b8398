#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "pkg/vul/vul.h"

// The cluster's images and the workloads that use one image, computed from listed objects, and
// the JSON forms of the routes' records.
namespace zephranox::vul {

struct ImageInfo {
  std::string Name, Namespace, PodName, Container;
  std::optional<std::map<std::string, std::string>> Labels, Annotations;
  std::string Image, ImageID;
};

// One record per distinct image text: the last container (init containers first, then
// containers, pod by pod) that names it, with the image ID of that container's status.
std::vector<ImageInfo> DiscoverClusterImages(const boost::json::array& pods);

struct ContainerInfo {
  std::string Name, Image, ImageID;
};
struct WorkloadResource {
  std::string Name, Namespace, Kind;
  std::map<std::string, std::string> Labels, Annotations;
  std::vector<ContainerInfo> Containers;
  std::string CreatedAt, Status;
};

// The kinds in the order they are read, with their resources.
struct WorkloadKind {
  const char* kind;
  const char* group;
  const char* version;
  const char* resource;
};
const std::vector<WorkloadKind>& WorkloadKinds();

// The workloads of one kind's list whose containers name `image` byte for byte.
std::vector<WorkloadResource> WorkloadsUsingImage(const std::string& kind,
                                                  const boost::json::array& items,
                                                  const std::string& image);

boost::json::object ToJson(const ImageInfo& i);
boost::json::object ToJson(const WorkloadResource& w);

// The ScanResult of an image: its entry's status, findings and summary; without an entry,
// `missing_status` ("queued" or "not_found") and zeros. scanTime is when the scan ended (now
// for a scan that has not); "digest" and "databaseBuilt" say what the findings were made from.
boost::json::object ScanResultJson(const std::string& image, const std::optional<Scan>& scan,
                                   const std::string& missing_status);
// The findings of an entry, one per row.
boost::json::array ConvertVulnerabilities(const Scan& scan);
// Now, as RFC 3339 in local time with whole seconds ("Z" for UTC).
std::string LocalNowRfc3339();

}  // namespace zephranox::vul
