/*
 * Delivers change events to a webhook: Init settles the URL and the TLS trust, then Handle turns
 * an event into a JSON message, posts it and logs the outcome. The URL and trust members are
 * written by Init and read by later posts, so Init has to come first. Connections to the companion
 * ports are also subject to a check of who owns the peer socket. URLs are logged without user
 * info, query or fragment.
 */
#include "pkg/dispatchers/webhook/webhook.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <unistd.h>

#include "pkg/utils/text_forms.h"
#include "zx/base/atomic_file.h"
#include "zx/http/accepting_account.h"
#include "zx/http/client.h"

namespace zephranox::webhook {
namespace {

// The configured value wins over the environment. An unset variable and an empty one give the same
// empty string.
std::string EnvOr(const std::string& value, const char* name) {
  if (!value.empty()) return value;
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The ports of the desktop app's companions: the orchestrator's, and the service's own.
constexpr unsigned short kCompanionPorts[] = {4689, 4688};

// An IPv4 address may arrive in mapped form, such as ::ffff:127.0.0.1. The IPv6 test matches ::1
// alone, so a mapped address is unwrapped first.
bool IsLoopback(const boost::asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

}  // namespace

// Ok means the message may go out. Ports other than 4689 and 4688 pass unchecked, for example 443.
// On those two the socket's owner must be this process's effective user; another owner is an
// error, and so is a failed lookup, except for kNotFound on a non-loopback address.
zx::Status ProveCompanionPeer(const boost::asio::ip::tcp::endpoint& local,
                              const boost::asio::ip::tcp::endpoint& remote) {
  if (std::find(std::begin(kCompanionPorts), std::end(kCompanionPorts), remote.port()) ==
      std::end(kCompanionPorts))
    return zx::Ok();
  // An IPv6 address needs brackets to keep its colons apart from the port, as in [::1]:4689.
  const std::string at = (remote.address().is_v6() ? "[" + remote.address().to_string() + "]"
                                                   : remote.address().to_string()) +
                         ":" + std::to_string(remote.port());
  auto owner = zx::http::AcceptingAccount(local, remote, std::chrono::milliseconds(3000));
  if (owner && *owner == ::geteuid()) return zx::Ok();
  if (owner)
    return zx::Error("the assistant's backend is not running: " + at + " is held by uid " +
                     std::to_string(*owner) + ", not by this account, and nothing is sent to it");
  // Any address of this machine reaches its listeners (the machine's own network address, one
  // that a wildcard listener holds too); only a peer of no socket here is another machine's.
  if (owner.error().code() == zx::ErrorCode::kNotFound && !IsLoopback(remote.address()))
    return zx::Ok();
  // Reached when the lookup failed on a loopback address, or failed for a reason other than
  // kNotFound.
  return zx::Error("the assistant's backend is not running: the owner of " + at +
                   " could not be proven (" + owner.error().what() +
                   "), and nothing is sent to it");
}

// The grammar used requires a scheme and has no fragment, so a bare path or a URL with a # part is
// refused. The host is tested separately because an authority may be present and still have an
// empty host.
bool IsHttpUrl(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return false;
  const std::string scheme = u->scheme();
  return (scheme == "http" || scheme == "https") && u->has_authority() && !u->host().empty();
}

// Parses relative references too, so text that IsHttpUrl refuses can often still be logged.
std::string LoggedUrl(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return "<unparsable url>";
  boost::urls::url out(*u);
  out.remove_userinfo();
  out.remove_query();
  out.remove_fragment();
  return std::string(out.buffer());
}

WebhookMessage prepareWebhookMessage(const event::Event& e) {
  WebhookMessage m;
  m.Eventmeta = {e.Kind, e.Name, e.Namespace, e.Reason, e.Host};
  m.Text = e.Message();
  // The time the message is prepared, not the time of the change in the cluster.
  m.Time = std::chrono::system_clock::now();
  return m;
}

std::string EncodeWebhookMessage(const WebhookMessage& m) {
  boost::json::object meta;
  meta["kind"] = m.Eventmeta.Kind;
  meta["name"] = m.Eventmeta.Name;
  meta["namespace"] = m.Eventmeta.Namespace;
  meta["reason"] = m.Eventmeta.Reason;
  meta["host"] = m.Eventmeta.Host;
  boost::json::object body;
  body["eventmeta"] = std::move(meta);
  body["text"] = m.Text;
  body["time"] = utils::Rfc3339Nano(m.Time);
  return utils::JsonText(body);
}

// Cuts out each BEGIN/END pair, parses it with OpenSSL and writes it back as clean PEM. A block
// that does not parse is skipped, a BEGIN without an END stops the scan, and a text without
// certificates gives an empty list, not an error.
std::vector<std::string> ParseCertificates(const std::string& pem) {
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string::npos) {
    size_t end = pem.find(kEnd, pos);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(pos, end + kEnd.size() - pos) + "\n";
    // Moves on before the checks below: their continue would otherwise find the same block again
    // and loop for ever.
    pos = end + kEnd.size();
    // The BIO reads block's memory in place, so block has to outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), BIO_free);
    if (!in) continue;
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) continue;
    std::unique_ptr<BIO, decltype(&BIO_free)> outb(BIO_new(BIO_s_mem()), BIO_free);
    if (!outb || PEM_write_bio_X509(outb.get(), cert.get()) != 1) continue;
    char* data = nullptr;
    long n = BIO_get_mem_data(outb.get(), &data);
    // data points into memory owned by outb, so the bytes are copied before outb is freed.
    out.emplace_back(data, static_cast<size_t>(n));
  }
  return out;
}

zx::Status Webhook::Init(const watcherconfig::Config& c) {
  const std::string url = EnvOr(c.Handler.Webhook.Url, "KW_WEBHOOK_URL");
  const std::string cert = EnvOr(c.Handler.Webhook.Cert, "KW_WEBHOOK_CERT");
  url_ = url;
  verify_peer_ = true;
  use_system_roots_ = true;
  trusted_roots_.clear();
  // TlsSkip wins over a certificate: the file is then not read at all.
  if (c.Handler.Webhook.TlsSkip) {
    verify_peer_ = false;
    utils::ProcessLog(
        "[warning] webhook TLS verification is off (tlsskip): the server's "
        "certificate and name are not checked");
  } else if (!cert.empty()) {
    auto pem = zx::ReadFile(cert);
    if (!pem.ok()) {
      utils::ProcessLog(utils::ErrorText(pem.error()) + "\n");
      return pem.error();
    }
    // From here the file replaces the system roots, even when it yields no certificate;
    // postMessage then refuses https URLs.
    use_system_roots_ = false;
    trusted_roots_ = ParseCertificates(*pem);
  } else {
    utils::ProcessLog("No webhook cert is given");
  }
  if (url_.empty()) return zx::Error("Missing Webhook url");
  if (!IsHttpUrl(url_)) return zx::Error("webhook url must be an http or https URL");
  return zx::Ok();
}

zx::Status Webhook::postMessage(const std::string& url, const WebhookMessage& message) const {
  zx::http::FetchOptions options;
  options.method = "POST";
  options.headers = {{"Content-Type", "application/json"}};
  options.body = EncodeWebhookMessage(message);
  options.allow_http = true;  // the orchestrator listens on plain HTTP on loopback
  options.max_redirects = 0;  // a redirect is an answer like any other
  options.timeout = post_timeout_;
  options.max_body = 1u << 20;
  options.on_body = [](std::string_view) { return zx::Ok(); };  // the answer is not read
  options.check_connection = &ProveCompanionPeer;
  if (!verify_peer_) {
    options.tls.insecure = true;
  } else if (!use_system_roots_) {
    // Stops here because the client would otherwise get no roots although a file was configured.
    // Plain http goes on, having no certificate to check. The prefix test fits IsHttpUrl, which
    // accepts lowercase schemes only.
    if (trusted_roots_.empty() && url.rfind("https:", 0) == 0)
      return zx::Error("Post \"" + LoggedUrl(url) +
                       "\": tls: the webhook certificate file holds no usable certificate");
    for (const auto& pem : trusted_roots_) options.tls.ca_data += pem;
  }
  auto r = client_->FetchBlocking(url, std::move(options));
  if (!r) return zx::Error("Post \"" + LoggedUrl(url) + "\": " + r.error().what());
  return zx::Ok();
}

// Blocks the caller until the post has ended. A failure is logged and the event is dropped:
// nothing is retried here, and there is no result to return.
void Webhook::Handle(const event::Event& e) {
  const WebhookMessage message = prepareWebhookMessage(e);
  if (zx::Status st = postMessage(url_, message); !st.ok()) {
    utils::ProcessLog(utils::ErrorText(st.error()) + "\n");
    return;
  }
  utils::ProcessLog("Message successfully sent to " + LoggedUrl(url_) + " at " +
                    utils::Rfc3339Nano(std::chrono::system_clock::now()) + " ");
}

}  // namespace zephranox::webhook
