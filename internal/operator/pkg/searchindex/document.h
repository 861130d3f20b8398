#pragma once

#include <chrono>
#include <map>
#include <string>

#include <boost/json/object.hpp>

#include "pkg/search/search.h"

// The indexed form of one Kubernetes object.
namespace zephranox::searchindex {

using search::APIResource;

struct ResourceDocument {
  std::string ID;
  std::string Name;
  std::string Namespace;
  std::string ResourceType;
  std::string Group;
  std::string Version;
  bool Namespaced = false;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
  std::chrono::system_clock::time_point CreatedAt{};  // the zero time when unknown
  // The object's metadata.resourceVersion (not part of the JSON form): a write of the same
  // version again changes nothing.
  std::string ResourceVersion;
};

// "namespace:resource:name" for an object with a namespace, else "resource:name".
std::string GenerateDocID(const boost::json::object& object, const APIResource& resource);

// The document of an object read with metadata only. What an index never holds: the
// annotation values of Secrets, and the last-applied-configuration annotation of any kind.
ResourceDocument MapResourceToDocument(const boost::json::object& object,
                                       const APIResource& resource);

boost::json::object ToJson(const ResourceDocument& doc);

// The text of a time point as RFC 3339 with nanoseconds; the zero time (the clock's epoch) is
// "0001-01-01T00:00:00Z".
std::string TimeText(std::chrono::system_clock::time_point t);

// The terms of the index's columns, each a list of terms separated by single spaces.
struct DocumentTerms {
  std::string catchall;       // analysed terms of every member
  std::string name;           // analysed terms of the name
  std::string ns;             // the namespace as one keyword
  std::string resource_type;  // the lower-cased type as one keyword
};
DocumentTerms TermsOf(const ResourceDocument& doc);

}  // namespace zephranox::searchindex
