// The WebSocket client: each connection runs on a thread of its own with its own main context;
// messages go to the page that opened it as the event "websocket://<id>".
#include <libsoup/soup.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "connection_gate.h"
#include "zx/desktop/plugins/minisign.h"
#include "zx/desktop/plugins/plugins.h"

namespace zx::desktop {
namespace {

namespace json = boost::json;

// State of one socket, shared by the plugin's map and the connection's thread. Other threads reach
// the socket through Post and otherwise look only at the atomic flags and the fixed fields.
struct Connection {
  zx::app::AppHandle app;
  std::string view;
  std::string event;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  SoupWebsocketConnection* ws = nullptr;  // used on the connection's thread only
  std::atomic<bool> open{false};          // between the handshake and the close
  std::atomic<bool> ended{false};         // the thread has nothing left to do
  // Has to be joined before the struct is destroyed, since destroying a joinable std::thread ends
  // the program. The connect command and the plugin's destructor do this.
  std::thread thread;

  ~Connection() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
  void Deliver(json::value payload) const { app.EmitTo(view, event, payload); }
  // Queues fn for the connection's own thread. GLib carries a single pointer, so the function is
  // moved to the heap and the last callback deletes it, whether or not it ran.
  void Post(std::function<void()> fn) {
    auto* f = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          // Makes the source fire once.
          return G_SOURCE_REMOVE;
        },
        f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
};

void OnMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer self) {
  auto* c = static_cast<Connection*>(self);
  gsize n = 0;
  const char* d = static_cast<const char*>(g_bytes_get_data(message, &n));
  // The size comes from the GBytes, so zero bytes inside a message survive. An empty message may
  // have a null data pointer, hence the "" with length 0.
  std::string bytes(d ? d : "", n);
  if (type == SOUP_WEBSOCKET_DATA_TEXT) {
    c->Deliver(json::value{{"type", "Text"}, {"data", bytes}});
  } else {
    // JSON strings can't carry arbitrary bytes, so binary data goes out as base64.
    c->Deliver(json::value{{"type", "Binary"}, {"data", Base64(bytes)}});
  }
}

// Runs on the connection's thread whichever side closed. Clearing open first makes later sends
// fail at once; quitting the loop lets the thread go on to its cleanup.
void OnClosed(SoupWebsocketConnection* ws, gpointer self) {
  auto* c = static_cast<Connection*>(self);
  c->open = false;
  c->Deliver(json::value{{"type", "Close"},
                         {"data",
                          {{"code", soup_websocket_connection_get_close_code(ws)},
                           {"reason", soup_websocket_connection_get_close_data(ws)
                                          ? soup_websocket_connection_get_close_data(ws)
                                          : ""}}}});
  g_main_loop_quit(c->loop);
}

class WebSocketPlugin : public Plugin {
 public:
  // Closes and joins what is still in the map. The sockets belong to their threads, so the closing
  // is posted. Holding mu_ across the join can't block a thread from ending, because the
  // connection threads don't take it.
  ~WebSocketPlugin() override {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : connections_) {
      auto* conn = c.get();
      conn->Post([conn] {
        if (conn->ws)
          soup_websocket_connection_close(conn->ws, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
        g_main_loop_quit(conn->loop);
      });
      if (conn->thread.joinable()) conn->thread.join();
    }
  }
  std::string_view name() const override { return "websocket"; }

  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    if (command == "connect") {
      std::string url = StringArg(inv.args(), "url");
      std::vector<std::pair<std::string, std::string>> headers;
      if (const auto* h = Arg(inv.args(), "headers"); h && h->is_array()) {
        // Takes [name, value] pairs of strings and skips entries of another shape without an
        // error.
        for (const auto& p : h->as_array())
          if (p.is_array() && p.as_array().size() == 2 && p.as_array()[0].is_string() &&
              p.as_array()[1].is_string())
            headers.emplace_back(p.as_array()[0].as_string(), p.as_array()[1].as_string());
      }
      std::uint64_t id;
      auto c = std::make_shared<Connection>();
      // Finished connections are collected under the lock but joined after it, so a thread still
      // in its last steps doesn't hold up other commands.
      std::vector<std::shared_ptr<Connection>> ended;
      {
        std::lock_guard lock(mu_);
        // Connections whose thread ended (closed, or never opened) are let go here.
        for (auto it = connections_.begin(); it != connections_.end();) {
          if (it->second->ended) {
            ended.push_back(std::move(it->second));
            it = connections_.erase(it);
          } else {
            ++it;
          }
        }
        id = next_++;
        connections_[id] = c;
      }
      for (auto& e : ended)
        if (e->thread.joinable()) e->thread.join();
      // These fields are set before the thread starts, because it reads them without a lock.
      c->app = inv.app();
      c->view = inv.caller().view_label;
      c->event = "websocket://" + std::to_string(id);
      // The connect call is answered from this thread, with the id on success or an error text.
      // Capturing c keeps the Connection alive for as long as the thread runs.
      c->thread = std::thread([c, url, headers, inv, id] {
        // libsoup delivers async results to the thread's default context. Without this push they
        // would go to the global one, and the loop below would not see them.
        g_main_context_push_thread_default(c->context);
        SoupSession* session = soup_session_new();
        SoupMessage* msg = soup_message_new("GET", url.c_str());
        // libsoup returns null for an address it can't parse. The loop is then not started, but
        // the session is still released and ended set.
        if (!msg) {
          inv.Reject(json::value("invalid URL: " + url));
        } else {
          for (const auto& [n, v] : headers)
            soup_message_headers_append(soup_message_get_request_headers(msg), n.c_str(),
                                        v.c_str());
          ChooseProxy(session, msg, nullptr);
          GCancellable* cancellable = g_cancellable_new();
          ConnectionGate gate = CurrentGate(cancellable);
          GuardConnections(msg, gate);
          // Lives on this thread's stack. That suffices because the callback runs inside
          // g_main_loop_run below, before this scope ends.
          struct Ctx {
            Connection* c;
            zx::app::Invocation inv;
            std::uint64_t id;
            ConnectionGate* gate;
          } ctx{c.get(), inv, id, &gate};
          soup_session_websocket_connect_async(
              session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, cancellable,
              [](GObject* src, GAsyncResult* res, gpointer p) {
                auto* x = static_cast<Ctx*>(p);
                GError* err = nullptr;
                x->c->ws = soup_session_websocket_connect_finish(SOUP_SESSION(src), res, &err);
                if (!x->c->ws) {
                  // A refusal recorded by the gate goes ahead of GLib's message, which may be
                  // missing as well.
                  x->inv.Reject(json::value(x->gate->refusal ? x->gate->refusal->what()
                                            : err            ? err->message
                                                             : "connection failed"));
                  if (err) g_error_free(err);
                  g_main_loop_quit(x->c->loop);
                  return;
                }
                // Messages as large as a big object's watch event, not the default 128 KiB.
                soup_websocket_connection_set_max_incoming_payload_size(x->c->ws, 64u << 20);
                // Messages arrive through this same loop, so none can be handled before this
                // callback returns; with the handlers connected here, none is missed.
                g_signal_connect(x->c->ws, "message", G_CALLBACK(OnMessage), x->c);
                g_signal_connect(x->c->ws, "closed", G_CALLBACK(OnClosed), x->c);
                // Set before the answer, so a send that follows at once isn't turned away as
                // closed.
                x->c->open = true;
                x->inv.Resolve(json::value(x->id));
              },
              &ctx);
          // Blocks until the connect fails, the socket closes or the plugin's destructor quits the
          // loop.
          g_main_loop_run(c->loop);
          if (c->ws) g_object_unref(c->ws);
          c->ws = nullptr;
          g_object_unref(msg);
          g_object_unref(cancellable);
        }
        g_object_unref(session);
        g_main_context_pop_thread_default(c->context);
        // The last step, since the connect command joins threads that have this set and should
        // hardly have to wait.
        c->ended = true;
      });
      return true;
    }
    if (command == "send") {
      std::shared_ptr<Connection> c;
      if (const auto* i = Arg(inv.args(), "id"); i && i->is_number()) {
        std::lock_guard lock(mu_);
        auto it = connections_.find(static_cast<std::uint64_t>(i->to_number<double>()));
        // The caller must be the view that opened the connection; any other gets the same
        // "connection not found" as for an unknown id.
        if (it != connections_.end() && it->second->view == inv.caller().view_label) c = it->second;
      }
      if (!c) {
        inv.Reject(json::value("connection not found"));
        return true;
      }
      if (!c->open) {
        inv.Reject(json::value("connection closed"));
        return true;
      }
      json::object message;
      // Without a message object the type stays empty, which ends up as an empty text frame.
      if (const auto* m = Arg(inv.args(), "message"); m && m->is_object()) message = m->as_object();
      std::string type = StringArg(message, "type");
      auto data_v = Arg(message, "data");
      std::string text =
          data_v && data_v->is_string() ? std::string(data_v->as_string()) : std::string();
      // Only Binary goes through BytesArg and can fail here; other types use the string, or "" if
      // the data isn't one.
      Result<std::string> bytes = type == "Binary" ? BytesArg(data_v) : Result<std::string>(text);
      if (!bytes) {
        inv.Reject(json::value(bytes.error().what()));
        return true;
      }
      auto* conn = c.get();
      c->Post([c, conn, type, data = *bytes] {
        // Checked again on the connection's thread, because the socket may have closed since the
        // test of open. The message is then dropped without notice.
        if (!conn->ws || soup_websocket_connection_get_state(conn->ws) != SOUP_WEBSOCKET_STATE_OPEN)
          return;
        if (type == "Close") {
          soup_websocket_connection_close(conn->ws, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
        } else if (type == "Binary") {
          soup_websocket_connection_send_binary(conn->ws, data.data(), data.size());
        } else {
          soup_websocket_connection_send_text(conn->ws, data.c_str());
        }
      });
      // Tells the page that the message was queued, not that it was sent.
      inv.Resolve(nullptr);
      return true;
    }
    return false;
  }

 private:
  std::mutex mu_;  // guards next_ and connections_
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
};

}  // namespace

std::shared_ptr<Plugin> MakeWebSocketPlugin() { return std::make_shared<WebSocketPlugin>(); }

}  // namespace zx::desktop
