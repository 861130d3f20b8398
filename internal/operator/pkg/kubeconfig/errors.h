#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "zx/base/result.h"

// The typed failures of kubeconfig loading. Each is a zx::Error whose text is the record's text
// form and whose code() names the type.
namespace zephranox::kubeconfig {

zx::Error ContextError(const std::string& contextName, const std::string& reason);
zx::Error ClusterError(const std::string& clusterName, const std::string& reason);
zx::Error UserError(const std::string& userName, const std::string& reason);
zx::Error DataError(const std::string& field, const std::string& reason);
zx::Error Base64Error(const std::string& contextName, const std::string& clusterName,
                      const std::string& userName, const std::vector<zx::Error>& errors);

// The texts of the errors, one per line; nullopt for no error.
std::optional<zx::Error> JoinErrors(const std::vector<zx::Error>& errors);

// The default text form of a decoded YAML value: strings as they are, null as <nil>, maps as
// map[key:value ...] in key order, lists as [a b].
std::string ValueText(const boost::json::value* value);

}  // namespace zephranox::kubeconfig
