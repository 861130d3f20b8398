#pragma once

// A local HTTP(S) server on its own thread (port 0) and a way to call a plugin as a page would.

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <libsoup/soup.h>
#include <boost/json/value.hpp>

#include "zx/desktop/plugins/plugin.h"

namespace zx::desktop::test {

class TestServer {
 public:
  using Handler = std::function<void(SoupServerMessage*)>;
  // https: cert_file and key_file are PEM files.
  TestServer(std::map<std::string, Handler> routes, std::string cert_file = "",
             std::string key_file = "");
  ~TestServer();
  int port() const { return port_; }
  std::string base() const;
  // Runs `fn` on the server's thread.
  void Post(std::function<void()> fn);

 private:
  static void OnRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                        gpointer self);
  std::map<std::string, Handler> routes_;
  bool https_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  SoupServer* server_ = nullptr;
  int port_ = 0;
  std::thread thread_;
};

// Calls `plugin` with `command` and `args` as the page `caller_view` of the window `window`
// would, and waits for the answer (bounded).
struct Answer {
  bool ok = false;
  boost::json::value value;
};
Answer Call(Plugin& plugin, const std::string& command, boost::json::object args,
            const Granted& granted = {}, const std::string& window = "main",
            const std::string& view = "main");

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int RunQuiet(const std::string& command);

}  // namespace zx::desktop::test
