#include "test_support.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace zx::desktop::test {

TestServer::TestServer(std::map<std::string, Handler> routes, std::string cert_file,
                       std::string key_file)
    : routes_(std::move(routes)), https_(!cert_file.empty()) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<void> ready;
  auto ready_future = ready.get_future();
  thread_ = std::thread([this, &ready, cert_file, key_file] {
    g_main_context_push_thread_default(context_);
    GError* err = nullptr;
    GTlsCertificate* cert = nullptr;
    if (https_) {
      cert = g_tls_certificate_new_from_files(cert_file.c_str(), key_file.c_str(), &err);
      if (!cert) throw std::runtime_error(err->message);
    }
    server_ = cert ? soup_server_new("tls-certificate", cert, nullptr)
                   : soup_server_new(nullptr, nullptr);
    if (cert) g_object_unref(cert);
    soup_server_add_handler(server_, nullptr, &TestServer::OnRequest, this, nullptr);
    soup_server_listen_local(
        server_, 0,
        static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_IPV4_ONLY |
                                             (https_ ? SOUP_SERVER_LISTEN_HTTPS : 0)),
        &err);
    GSList* uris = soup_server_get_uris(server_);
    port_ = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    ready.set_value();
    g_main_loop_run(loop_);
    soup_server_disconnect(server_);
    g_object_unref(server_);
    g_main_context_pop_thread_default(context_);
  });
  ready_future.wait();
}

TestServer::~TestServer() {
  Post([this] { g_main_loop_quit(loop_); });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

std::string TestServer::base() const {
  return std::string(https_ ? "https" : "http") + "://localhost:" + std::to_string(port_);
}

void TestServer::Post(std::function<void()> fn) {
  auto* f = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void TestServer::OnRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                           gpointer self) {
  auto* s = static_cast<TestServer*>(self);
  auto it = s->routes_.find(path);
  if (it == s->routes_.end()) {
    soup_server_message_set_status(msg, 404, nullptr);
    return;
  }
  it->second(msg);
}

namespace {

class PromiseResponder : public zx::app::Responder {
 public:
  explicit PromiseResponder(std::shared_ptr<std::promise<test::Answer>> p) : p_(std::move(p)) {}
  void Answer(bool ok, const boost::json::value& value) override {
    p_->set_value(test::Answer{ok, value});
  }

 private:
  std::shared_ptr<std::promise<test::Answer>> p_;
};

}  // namespace

Answer Call(Plugin& plugin, const std::string& command, boost::json::object args,
            const Granted& granted, const std::string& window, const std::string& view) {
  auto p = std::make_shared<std::promise<Answer>>();
  auto f = p->get_future();
  std::string key = "plugin:" + std::string(plugin.name()) + "|" + command;
  {
    zx::app::Invocation inv(zx::app::AppHandle{}, key, std::move(args),
                            zx::app::CallerIdentity{window, view, "zxapp://localhost/index.html"},
                            std::make_unique<PromiseResponder>(p));
    if (!plugin.Handle(command, inv, granted))
      return {false, boost::json::value("unknown command")};
  }
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    return {false, boost::json::value("no answer")};
  }
  return f.get();
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/zx-ctx-test-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

int RunQuiet(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

}  // namespace zx::desktop::test
