// The event watcher's posts to the assistant's port of this machine (127.0.0.1:4689, the
// default webhook) reach a listener of this account only. The port is fixed, so CTest runs this
// in a network namespace of its own (desktop/test/private_network.sh).
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/dispatchers/webhook/webhook.h"
#include "zx/testing/other_user.h"

namespace zephranox::webhook {
namespace {

constexpr int kOrchestratorPort = 4689;
const std::string kDefaultUrl = "http://127.0.0.1:4689/orchestrator/api/handle";

// Listens on `address`:`port` (127.0.0.1 unless told) and holds every connection it accepts,
// counting what comes on them, until the parent says "done"; then writes the connections and the
// bytes.
int HoldAndCount(int fd, int port, in_addr_t address = htonl(INADDR_LOOPBACK)) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 8) != 0) {
    zx::testing::WriteLine(fd, "taken");
    return 0;
  }
  zx::testing::WriteLine(fd, "up");
  ::fcntl(s, F_SETFL, O_NONBLOCK);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::vector<int> open;
  long bytes = 0;
  char byte;
  while (::read(fd, &byte, 1) != 1) {
    if (int c = ::accept(s, nullptr, nullptr); c >= 0) {
      ::fcntl(c, F_SETFL, O_NONBLOCK);
      open.push_back(c);
    }
    char buf[512];
    for (int c : open)
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) bytes += n;
    ::usleep(2000);
  }
  zx::testing::WriteLine(fd, std::to_string(open.size()) + " " + std::to_string(bytes));
  return 0;
}

TEST(WebhookCompanionPort, PostsReachNoListenerOfAnotherAccount) {
  ZX_SKIP_UNLESS_OTHER_USER();
  auto child = zx::testing::OtherUserProcess::Start(
      [](int fd) { return HoldAndCount(fd, kOrchestratorPort); });
  ASSERT_TRUE(child.ok()) << child.error().what();
  ASSERT_EQ((*child)->ReadLine(), "up")
      << "127.0.0.1:4689 is taken: run this in a network namespace of its own";
  watcherconfig::Config c;
  c.Handler.Webhook.Url = kDefaultUrl;  // as the watcher's handler sets it when none is given
  Webhook w;
  ASSERT_TRUE(w.Init(c).ok());
  w.SetPostTimeout(std::chrono::milliseconds(5000));
  auto sent = w.postMessage(w.Url(), {{"Pod", "web", "shop", "Created", "dev"}, "the event", {}});
  ASSERT_FALSE(sent.ok()) << "a post reached another account's listener";
  EXPECT_NE(sent.error().what().find("the assistant's backend is not running: 127.0.0.1:4689 is "
                                     "held by uid 65534, not by this account"),
            std::string::npos)
      << sent.error().what();
  (*child)->Send("done");
  // The post got as far as the connection, and not one byte further.
  EXPECT_EQ((*child)->ReadLine(), "1 0");
  EXPECT_EQ((*child)->Wait(), 0);
}

// The namespace's loopback also holds an address of no loopback range, as a machine's own
// network address is: a webhook written with it, or with the unspecified address, reaches the
// same listener of all addresses, and is refused as the default one is.
TEST(WebhookCompanionPort, OtherAddressesOfThisMachineAreProvenToo) {
  ZX_SKIP_UNLESS_OTHER_USER();
  // Only in a network of this test's own: never an address of the machine's.
  ifaddrs* all = nullptr;
  ASSERT_EQ(::getifaddrs(&all), 0);
  bool only_loopback = true;
  for (ifaddrs* i = all; i; i = i->ifa_next)
    only_loopback = only_loopback && (i->ifa_flags & IFF_LOOPBACK);
  ::freeifaddrs(all);
  ASSERT_TRUE(only_loopback) << "run this in a network namespace of its own";
  ASSERT_EQ(std::system("ip address add 192.0.2.10/32 dev lo 2>/dev/null || "
                        "ip address show dev lo | grep -q 192.0.2.10"),
            0);
  auto child = zx::testing::OtherUserProcess::Start(
      [](int fd) { return HoldAndCount(fd, kOrchestratorPort, htonl(INADDR_ANY)); });
  ASSERT_TRUE(child.ok()) << child.error().what();
  ASSERT_EQ((*child)->ReadLine(), "up") << "port 4689 is taken";
  int refused = 0;
  for (const char* url : {"http://192.0.2.10:4689/orchestrator/api/handle",
                          "http://0.0.0.0:4689/orchestrator/api/handle"}) {
    SCOPED_TRACE(url);
    watcherconfig::Config c;
    c.Handler.Webhook.Url = url;
    Webhook w;
    ASSERT_TRUE(w.Init(c).ok());
    w.SetPostTimeout(std::chrono::milliseconds(5000));
    auto sent = w.postMessage(w.Url(), {{"Pod", "web", "shop", "Created", "dev"}, "the event", {}});
    EXPECT_FALSE(sent.ok()) << "a post reached another account's listener";
    if (!sent.ok()) {
      ++refused;
      EXPECT_NE(sent.error().what().find("is held by uid 65534, not by this account"),
                std::string::npos)
          << sent.error().what();
    }
  }
  (*child)->Send("done");
  EXPECT_EQ((*child)->ReadLine(), "2 0");
  EXPECT_EQ(refused, 2);
  EXPECT_EQ((*child)->Wait(), 0);
}

}  // namespace
}  // namespace zephranox::webhook
