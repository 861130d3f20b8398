/*
 * Keeps the session records in a map that is read and changed only under the mutex, and turns a
 * record into JSON.
 */
#include "browser/browser_manager.h"

#include <boost/json.hpp>

namespace app_lib::browser {

boost::json::value ToJson(const BrowserSession& s) {
  boost::json::object o;
  o["id"] = s.id;
  o["label"] = s.label;
  o["current_url"] = s.current_url;
  o["title"] = s.title;
  o["is_loading"] = s.is_loading;
  return o;
}

void BrowserManager::add_session(BrowserSession session) {
  std::lock_guard lock(mu_);
  // Copied out first, since the record it belongs to is moved into the map in the same call. An
  // existing record with this id is replaced.
  std::string id = session.id;
  sessions_.insert_or_assign(std::move(id), std::move(session));
}

void BrowserManager::remove_session(const std::string& id) {
  std::lock_guard lock(mu_);
  sessions_.erase(id);
}

size_t BrowserManager::size() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace app_lib::browser
