/*
 * Builds the scripts that give the application's page its call and event API. A call leaves invoke
 * in the page's world as a '__zx_call' event; the relay in the bridge world posts it to the native
 * handler and sends the reply back as '__zx_reply', where the id finds the waiting promise. Events
 * come the other way, through a generated script that calls the page API's __emit. Both templates
 * are filled in once, on first use.
 */
#include "page_api.h"

#include <boost/json.hpp>

#include "zx/app/origin.h"

namespace zx::app::detail {

namespace {

// Calls cross between the page's world and the bridge world as DOM events on the document,
// carrying JSON strings only (objects do not cross worlds). An outside frame can neither reach
// the bridge world nor dispatch events on this document.
constexpr std::string_view kPageApi = R"JS((function () {
  'use strict';
  if (window.top !== window || location.origin !== '@ORIGIN@' || window.@GLOBAL@) return;
  const pending = new Map();
  let nextCall = 1;
  document.addEventListener('__zx_reply', function (e) {
    if (typeof e.detail !== 'string') return;
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    const p = m && pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(m.value);
  });
  const listeners = new Map();
  let nextListener = 1;
  const core = Object.freeze({
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        const id = nextCall++;
        let detail;
        try {
          detail = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
        } catch (err) {
          reject(String(err));
          return;
        }
        pending.set(id, { resolve: resolve, reject: reject });
        document.dispatchEvent(new CustomEvent('__zx_call', { detail: detail }));
      });
    },
  });
  const event = Object.freeze({
    listen: function (name, cb) {
      const id = nextListener++;
      let forName = listeners.get(name);
      if (!forName) { forName = new Map(); listeners.set(name, forName); }
      forName.set(id, cb);
      return Promise.resolve(function () {
        const m = listeners.get(name);
        if (m) m.delete(id);
      });
    },
  });
  const api = { core: core, event: event };
  Object.defineProperty(api, '__emit', {
    value: function (name, payload) {
      const forName = listeners.get(name);
      if (!forName) return;
      Array.from(forName.values()).forEach(function (cb) {
        try { cb({ event: name, payload: payload }); } catch (err) { console.error(err); }
      });
    },
  });
  Object.freeze(api);
  Object.defineProperty(window, '@GLOBAL@', { value: api, writable: false, configurable: false });
})();
)JS";

// The id is read before posting so that a call refused without a proper reply still settles its
// promise. For example, a failure with the text 'denied' for call 7 is wrapped as
// {"id":7,"ok":false,"value":"denied"}, and the promise that invoke returned rejects with
// 'denied'. A detail that does not parse is dropped, since there is no id to answer.
constexpr std::string_view kRelay = R"JS((function () {
  'use strict';
  if (window.top !== window || location.origin !== '@ORIGIN@') return;
  const handler = window.webkit.messageHandlers['@HANDLER@'];
  document.addEventListener('__zx_call', function (e) {
    if (typeof e.detail !== 'string') return;
    let id;
    try { id = JSON.parse(e.detail).id; } catch (_) { return; }
    const back = function (s) {
      document.dispatchEvent(new CustomEvent('__zx_reply', { detail: s }));
    };
    // The native side answers with the text of the reply's error, which begins as its answers
    // do; any other text is a refusal, or WebKit's own failure.
    handler.postMessage(e.detail).then(function () {
      back(JSON.stringify({ id: id, ok: false, value: 'the bridge gave no answer' }));
    }, function (err) {
      const text = String((err && err.message) || err);
      back(text.startsWith('{"id":') ? text : JSON.stringify({ id: id, ok: false, value: text }));
    });
  });
})();
)JS";

std::string Fill(std::string_view text) {
  std::string s(text);
  auto replace = [&s](std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a value containing its own placeholder would
    // not loop forever.
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
      s.replace(pos, from.size(), to);
    }
  };
  // The values go in unescaped, inside quoted literals and, for the global, also as a property
  // name after 'window.'. They must therefore hold no quote or backslash, and the global must be a
  // valid identifier.
  replace("@ORIGIN@", kAppOrigin);
  replace("@GLOBAL@", kPageApiGlobal);
  replace("@HANDLER@", kBridgeHandler);
  return s;
}

}  // namespace

const std::string& PageApiScript() {
  static const std::string s = Fill(kPageApi);
  return s;
}

const std::string& RelayScript() {
  static const std::string s = Fill(kRelay);
  return s;
}

std::string EmitScript(std::string_view event, const boost::json::value& payload) {
  // The address of a view changes before its page does: an outside page still showing must not
  // receive the event, whatever it put into its globals.
  std::string s = "location.origin === '";
  s += kAppOrigin;
  // The second test skips the call where the page API is not installed; the event is then lost,
  // not queued.
  s += "' && window.";
  s += kPageApiGlobal;
  s += " && window.";
  s += kPageApiGlobal;
  s += ".__emit(";
  // Serializing the name quotes and escapes it: event tick with payload {"n":1} ends the script
  // with .__emit("tick", {"n":1});
  s += boost::json::serialize(boost::json::value(boost::json::string(event)));
  s += ", ";
  s += boost::json::serialize(payload);
  s += ");";
  return s;
}

}  // namespace zx::app::detail
