// Who is at the other end of a loopback connection, and the server option that serves only the
// account it runs as.
#include "zx/http/peer_account.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "zx/http/response.h"
#include "zx/http/server.h"
#include "zx/testing/http_client.h"
#include "zx/testing/other_user.h"

namespace zx::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connected pair on a loopback address: the accepted end and the connecting one.
struct Pair {
  asio::io_context io;
  tcp::socket accepted{io};
  tcp::socket client{io};

  bool Open(const char* address) {
    boost::system::error_code ec;
    tcp::acceptor acceptor(io);
    const tcp::endpoint at(asio::ip::make_address(address), 0);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(8, ec);
    if (ec) return false;
    client.connect(acceptor.local_endpoint(), ec);
    if (!ec) acceptor.accept(accepted, ec);
    return !ec;
  }
};

using Lookup = Result<uint32_t> (*)(const tcp::endpoint&, const tcp::endpoint&);

TEST(PeerAccount, TheOwnerOfALoopbackConnectionAndOfNone) {
  const std::vector<std::pair<const char*, Lookup>> lookups = {
      {"socket diagnostics", &PeerAccountFromSocketDiag},
      {"/proc/net", &PeerAccountFromProcNet},
      {"either", &PeerAccount},
  };
  for (const char* address : {"127.0.0.1", "::1"}) {
    Pair pair;
    if (!pair.Open(address)) {
      ASSERT_STRNE(address, "127.0.0.1") << "no IPv4 loopback";
      continue;  // a machine without IPv6
    }
    const tcp::endpoint local = pair.accepted.local_endpoint();
    const tcp::endpoint remote = pair.accepted.remote_endpoint();
    for (const auto& [name, lookup] : lookups) {
      auto uid = lookup(local, remote);
      ASSERT_TRUE(uid.ok()) << name << " " << address << ": " << uid.error().what();
      EXPECT_EQ(*uid, ::geteuid()) << name << " " << address;
      // The pair the other way round is this side's own socket, no peer's; a port nobody uses
      // is no socket at all.
      auto none = lookup(local, tcp::endpoint(remote.address(), 1));
      ASSERT_FALSE(none.ok()) << name << " " << address;
      EXPECT_EQ(none.error().code(), ErrorCode::kNotFound) << name << " " << address;
    }
    // Closed by its owner, the peer's socket lingers in the kernel with nobody's name on it: it
    // must not pass for root's.
    pair.client.close();
    for (const auto& [name, lookup] : lookups) {
      auto gone = lookup(local, remote);
      ASSERT_FALSE(gone.ok()) << name << " " << address << " gave uid " << *gone;
      EXPECT_EQ(gone.error().code(), ErrorCode::kNotFound) << name << " " << address;
    }
  }
}

// The kernel's "no such socket" is final: a peer that is gone, one that closed and lingers, and a
// listener that is not there cost one question each, never a read of the tables of every socket
// of the machine (tens of thousands of rows, each read on the accepting thread's time).
TEST(PeerAccount, NoOwnerFromTheKernelIsFinal) {
  Pair pair;
  ASSERT_TRUE(pair.Open("127.0.0.1"));
  const tcp::endpoint local = pair.accepted.local_endpoint();
  const tcp::endpoint remote = pair.accepted.remote_endpoint();
  ASSERT_TRUE(PeerAccount(local, remote).ok());  // the diagnostics answer here
  const uint64_t reads = ProcNetTableReads();
  // Reset at close: the socket is gone at once.
  pair.client.set_option(asio::socket_base::linger(true, 0));
  pair.client.close();
  for (const tcp::endpoint& peer : {remote, tcp::endpoint(remote.address(), 1)}) {
    auto gone = PeerAccount(local, peer);
    ASSERT_FALSE(gone.ok()) << peer;
    EXPECT_EQ(gone.error().code(), ErrorCode::kNotFound) << peer;
  }
  Pair lingering;
  ASSERT_TRUE(lingering.Open("127.0.0.1"));
  const tcp::endpoint linger_remote = lingering.accepted.remote_endpoint();
  lingering.client.close();  // FIN: the peer lingers, held by no process
  auto lingers = PeerAccount(lingering.accepted.local_endpoint(), linger_remote);
  ASSERT_FALSE(lingers.ok());
  EXPECT_EQ(lingers.error().code(), ErrorCode::kNotFound);
  auto none = ListenerAccount(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 1));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(ProcNetTableReads(), reads) << "the tables were read after a definite answer";
}

// An IPv4 client of a dual-stack listener shows as an IPv4-mapped address.
TEST(PeerAccount, IPv4MappedAddressesAreLookedUpAsIPv4) {
  Pair pair;
  ASSERT_TRUE(pair.Open("127.0.0.1"));
  auto mapped = [](const tcp::endpoint& e) {
    return tcp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, e.address().to_v4()),
                         e.port());
  };
  auto uid =
      PeerAccount(mapped(pair.accepted.local_endpoint()), mapped(pair.accepted.remote_endpoint()));
  ASSERT_TRUE(uid.ok()) << uid.error().what();
  EXPECT_EQ(*uid, ::geteuid());
}

using ListenerLookup = Result<ListenerOwner> (*)(const tcp::endpoint&);

const std::vector<std::pair<const char*, ListenerLookup>> kListenerLookups = {
    {"socket diagnostics", &ListenerAccountFromSocketDiag},
    {"/proc/net", &ListenerAccountFromProcNet},
    {"either", &ListenerAccount},
};

// A listener of this process on each loopback, one on "::" that takes IPv4 too, and a port
// nobody listens on. A connection on the port is no listener.
TEST(ListenerAccount, TheOwnerOfAListenerAndOfNone) {
  struct Case {
    const char* bind;
    const char* ask;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "::1"}, Case{"::", "127.0.0.1"},
                        Case{"0.0.0.0", "127.0.0.1"}}) {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    const tcp::endpoint at(asio::ip::make_address(c.bind), 0);
    acceptor.open(at.protocol(), ec);
    if (!ec && at.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(8, ec);
    if (ec) {
      ASSERT_TRUE(at.address().is_v6()) << c.bind << ": " << ec.message();
      continue;  // a machine without IPv6
    }
    const uint16_t port = acceptor.local_endpoint().port();
    struct stat st {};
    ASSERT_EQ(::fstat(acceptor.native_handle(), &st), 0);
    // A connection of our own on the port, so that the listener is not the only socket there.
    tcp::socket client(io);
    client.connect(tcp::endpoint(asio::ip::make_address(c.ask), port), ec);
    ASSERT_FALSE(ec) << c.bind << ": " << ec.message();
    for (const auto& [name, lookup] : kListenerLookups) {
      auto owner = lookup(tcp::endpoint(asio::ip::make_address(c.ask), port));
      ASSERT_TRUE(owner.ok()) << name << " " << c.bind << ": " << owner.error().what();
      EXPECT_EQ(owner->uid, ::geteuid()) << name << " " << c.bind;
      EXPECT_EQ(owner->inode, st.st_ino) << name << " " << c.bind;
    }
    acceptor.close();
    for (const auto& [name, lookup] : kListenerLookups) {
      auto none = lookup(tcp::endpoint(asio::ip::make_address(c.ask), port));
      ASSERT_FALSE(none.ok()) << name << " " << c.bind << " gave uid " << none->uid;
      EXPECT_EQ(none.error().code(), ErrorCode::kNotFound) << name << " " << c.bind;
    }
  }
}

// Another account's listener on either loopback is found as that account's, IPv4-mapped
// addresses included.
TEST(ListenerAccount, AnotherAccountsListener) {
  ZX_SKIP_UNLESS_OTHER_USER();
  for (const char* address : {"127.0.0.1", "::1"}) {
    auto child = zx::testing::OtherUserProcess::Start([address](int fd) {
      asio::io_context io;
      tcp::acceptor acceptor(io);
      boost::system::error_code ec;
      const tcp::endpoint at(asio::ip::make_address(address), 0);
      acceptor.open(at.protocol(), ec);
      if (!ec) acceptor.bind(at, ec);
      if (!ec) acceptor.listen(8, ec);
      zx::testing::WriteLine(fd, ec ? "none" : std::to_string(acceptor.local_endpoint().port()));
      char byte;
      while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
      }
      return 0;
    });
    ASSERT_TRUE(child.ok()) << child.error().what();
    auto port = (*child)->ReadLine();
    ASSERT_TRUE(port.has_value());
    if (*port == "none") {
      ASSERT_STRNE(address, "127.0.0.1") << "no IPv4 loopback";
      continue;
    }
    std::vector<tcp::endpoint> asks = {
        tcp::endpoint(asio::ip::make_address(address), static_cast<uint16_t>(std::stoi(*port)))};
    if (asks[0].address().is_v4())
      asks.emplace_back(asio::ip::make_address_v6(asio::ip::v4_mapped, asks[0].address().to_v4()),
                        asks[0].port());
    for (const auto& ask : asks) {
      for (const auto& [name, lookup] : kListenerLookups) {
        auto owner = lookup(ask);
        ASSERT_TRUE(owner.ok()) << name << " " << ask << ": " << owner.error().what();
        EXPECT_EQ(owner->uid, zx::testing::kNobodyUid) << name << " " << ask;
      }
    }
    (*child)->Send("done");
    EXPECT_EQ((*child)->Wait(), 0);
  }
}

class OwnerOnlyServer : public ::testing::Test {
 protected:
  void SetUp() override {
    Router router;
    router.Get("/ping", [this](Exchange& ex) -> Task<void> {
      ++served_;
      ex.Reply(TextReply(200, "pong"));
      co_return;
    });
    ServerOptions options;
    options.io_threads = 2;
    options.owner_only = true;
    options.on_peer_refused = [this](const PeerRefusal& r) {
      std::lock_guard lock(mu_);
      refusals_.push_back(r);
    };
    auto server = Server::Listen(std::move(options), std::move(router));
    ASSERT_TRUE(server.ok()) << server.error().what();
    server_ = std::move(*server);
    server_->Start();
  }

  std::vector<PeerRefusal> Refusals() {
    std::lock_guard lock(mu_);
    return refusals_;
  }

  std::unique_ptr<Server> server_;
  std::atomic<int> served_{0};
  std::mutex mu_;
  std::vector<PeerRefusal> refusals_;  // guarded by mu_
};

TEST_F(OwnerOnlyServer, ServesItsOwnAccount) {
  for (int i = 0; i < 3; ++i) {
    auto r = zx::testing::HttpRequest(server_->port(), "GET", "/ping");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "pong");
  }
  EXPECT_EQ(served_.load(), 3);
  EXPECT_TRUE(Refusals().empty());
}

// Another account gets the refusal whatever it sends, and nothing of it reaches a route; the
// owner is served beside it.
TEST_F(OwnerOnlyServer, RefusesAnotherAccountBeforeReadingItsRequest) {
  ZX_SKIP_UNLESS_OTHER_USER();
  const uint16_t port = server_->port();
  auto child = zx::testing::OtherUserProcess::Start([port](int fd) {
    // A request, a body of a size that fills the socket, and one that sends nothing at all.
    const std::vector<std::string> requests = {
        "GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "POST /ping HTTP/1.1\r\nHost: localhost\r\nContent-Length: 200000\r\n\r\n" +
            std::string(200000, 'x'),
        "",
    };
    for (const auto& request : requests) {
      auto r = zx::testing::RawHttpRequest(port, request);
      zx::testing::WriteLine(fd, r ? std::to_string(r->status) + " " + r->body : "no answer");
    }
    return 0;
  });
  ASSERT_TRUE(child.ok()) << child.error().what();
  const std::string refused = R"(403 {"error":"connection from another user refused"})";
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*child)->ReadLine(), refused) << "request " << i;
  EXPECT_EQ((*child)->Wait(), 0);

  auto own = zx::testing::HttpRequest(port, "GET", "/ping");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->status, 200);
  EXPECT_EQ(served_.load(), 1);
  const auto refusals = Refusals();
  ASSERT_EQ(refusals.size(), 3u);  // once per connection
  for (const auto& r : refusals) {
    EXPECT_EQ(r.uid, std::optional<uint32_t>(zx::testing::kNobodyUid));
    EXPECT_EQ(r.peer.rfind("127.0.0.1:", 0), 0u) << r.peer;
  }
}

}  // namespace
}  // namespace zx::http
