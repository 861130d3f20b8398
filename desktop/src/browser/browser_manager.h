#pragma once

#include <boost/json/value.hpp>
#include <mutex>
#include <string>
#include <unordered_map>

namespace app_lib::browser {

inline constexpr std::string_view kLogTarget = "app_lib::browser";

struct BrowserSession {
  std::string id, label, current_url, title;
  bool is_loading = true;
};
boost::json::value ToJson(const BrowserSession& session);

// The records of the open panes, by session id.
class BrowserManager {
 public:
  void add_session(BrowserSession session);
  void remove_session(const std::string& id);
  size_t size();

 private:
  std::mutex mu_;  // guards sessions_
  std::unordered_map<std::string, BrowserSession> sessions_;
};

}  // namespace app_lib::browser
