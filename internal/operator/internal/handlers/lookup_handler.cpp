/*
 * Answers which tools can be looked up and where they are found in a cluster, for one tool or for
 * several at once. Tool names are normalised before each lookup, so case and surrounding blanks do
 * not matter. A failed lookup fails the single-tool request, but becomes one entry in the reply
 * for several.
 */
#include "internal/handlers/lookup_handler.h"

#include <algorithm>
#include <cctype>

#include <boost/json/parse.hpp>

#include "internal/handlers/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/text_forms.h"
#include "zx/http/exchange.h"
#include "zx/http/response.h"

namespace zephranox::handlers {
namespace {

namespace json = boost::json;
using logger::LevelError;
using logger::LevelInfo;
using logger::Log;

// Trims both ends, then lowers the case: "  Helm " becomes "helm", and a name of blanks alone
// becomes empty. The characters are taken as unsigned char because isspace and tolower are
// undefined for negative values.
std::string Normalise(std::string name) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  name.erase(name.begin(), std::find_if_not(name.begin(), name.end(), blank));
  name.erase(std::find_if_not(name.rbegin(), name.rend(), blank).base(), name.end());
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

json::array Texts(const std::vector<std::string>& list) {
  json::array out;
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

// Anything but an array counts as 0. Call it before the instances are moved into the reply.
std::int64_t Count(const json::value& instances) {
  return instances.is_array() ? static_cast<std::int64_t>(instances.as_array().size()) : 0;
}

}  // namespace

zx::http::Task<void> LookupHandler::GetSupportedTools(zx::http::Exchange& ex) {
  auto tools = toolLookup_->GetSupportedTools();
  const auto n = static_cast<std::int64_t>(tools.size());
  ex.Reply(zx::http::JsonReply(200, json::object{{"supportedTools", Texts(tools)}, {"count", n}}));
  co_return;
}

zx::http::Task<void> LookupHandler::FindToolInCluster(zx::http::Exchange& ex) {
  const std::string cluster = ex.Param("clusterName");
  if (cluster.empty()) {
    ex.Reply(ErrorReply(400, "Cluster name is required"));
    co_return;
  }
  const std::string tool = Normalise(ex.Param("toolName"));
  // Checked after normalising, so a name made of blanks is refused like a missing one.
  if (tool.empty()) {
    ex.Reply(ErrorReply(400, "Tool name is required"));
    co_return;
  }
  logger::Fields fields{{"toolName", tool}, {"clusterName", cluster}};
  Log(LevelInfo, fields, nullptr, "Looking up tool in specific cluster");
  auto found = co_await toolLookup_->FindToolInCluster(cluster, tool);
  if (!found) {
    Log(LevelError, fields, found.error(), "Failed to find tool in cluster");
    ex.Reply(ErrorReply(500, "Failed to find tool in cluster: " + utils::ErrorText(found.error())));
    co_return;
  }
  json::value instances = lookup::InstancesJson(*found);
  json::object reply;
  reply["cluster"] = cluster;
  reply["count"] = Count(instances);
  reply["instances"] = std::move(instances);
  reply["tool"] = tool;
  ex.Reply(zx::http::JsonReplyOrdered(200, reply));
}

zx::http::Task<void> LookupHandler::FindToolsInCluster(zx::http::Exchange& ex) {
  const std::string cluster = ex.Param("clusterName");
  if (cluster.empty()) {
    ex.Reply(ErrorReply(400, "Cluster name is required"));
    co_return;
  }
  boost::system::error_code ec;
  // The overload with an error code reports bad JSON without throwing, so it can be answered with
  // 400.
  json::value body = json::parse(ex.request().body, ec);
  std::vector<std::string> names;
  // An empty text means no problem so far; the checks below fill it and one reply covers them.
  std::string problem = ec ? ec.message() : "";
  if (!ec && !body.is_object()) problem = "the body must be a JSON object";
  if (problem.empty()) {
    // A missing "tools", a null and an empty list all leave names empty, which selects every
    // supported tool below.
    if (auto it = body.get_object().find("tools");
        it != body.get_object().end() && !it->value().is_null()) {
      if (!it->value().is_array()) {
        problem = "\"tools\" must be a list of strings";
      } else {
        for (const auto& t : it->value().get_array()) {
          if (!t.is_string()) {
            // One wrong element refuses the whole list; names collected before it are not looked
            // up.
            problem = "\"tools\" must be a list of strings";
            break;
          }
          names.emplace_back(t.get_string());
        }
      }
    }
  }
  if (!problem.empty()) {
    ex.Reply(ErrorReply(400, "Invalid request format: " + problem));
    co_return;
  }
  if (names.empty()) names = toolLookup_->GetSupportedTools();
  json::object results;
  for (const auto& raw : names) {
    // The normalised name is also the key of the result, so "Helm" and " helm" are looked up twice
    // but share one entry, holding the later result.
    const std::string tool = Normalise(raw);
    auto found = co_await toolLookup_->FindToolInCluster(cluster, tool);
    json::object entry;
    // A failure stays with its tool: the entry gets the error along with a count of 0 and an empty
    // list, and the loop goes on. The request still ends with 200.
    if (!found) {
      Log(LevelError, {{"toolName", tool}, {"clusterName", cluster}}, found.error(),
          "Failed to find tool in cluster");
      entry["count"] = 0;
      entry["error"] = "Failed to find tool: " + utils::ErrorText(found.error());
      entry["instances"] = json::array();
    } else {
      json::value instances = lookup::InstancesJson(*found);
      entry["count"] = Count(instances);
      entry["instances"] = std::move(instances);
    }
    results[tool] = std::move(entry);
  }
  // A Boost.JSON object keeps the order of insertion, which here follows the request. Inserting
  // the entries again by sorted key gives a reply ordered by tool name.
  json::object sorted;
  std::vector<std::string> keys;
  for (const auto& kv : results) keys.emplace_back(kv.key());
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) sorted[k] = results[k];
  ex.Reply(zx::http::JsonReplyOrdered(
      200, json::object{{"cluster", cluster}, {"results", std::move(sorted)}}));
}

void LookupHandler::Routes(zx::http::RouteGroup& api) {
  api.Get("/lookup/tools", Bind(&LookupHandler::GetSupportedTools));
  api.Get("/lookup/cluster/:clusterName/tool/:toolName", Bind(&LookupHandler::FindToolInCluster));
  api.Post("/lookup/cluster/:clusterName/tools", Bind(&LookupHandler::FindToolsInCluster));
}

}  // namespace zephranox::handlers
