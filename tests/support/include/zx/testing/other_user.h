#pragma once

// A child process under another account of this machine ("nobody"), for tests of who may reach
// a server or a socket:
//
//   ZX_SKIP_UNLESS_OTHER_USER();
//   auto child = zx::testing::OtherUserProcess::Start([&](int fd) {
//     auto r = zx::testing::HttpRequest(port, "GET", "/ping");   // as nobody
//     zx::testing::WriteLine(fd, std::to_string(r ? r->status : 0));
//     return 0;
//   });
//   EXPECT_EQ(child.value()->ReadLine(), "403");
//
// Switching needs root or CAP_SETUID. Without it, ZX_SKIP_UNLESS_OTHER_USER skips the test with
// the reason, unless ZX_REQUIRE_OTHER_USER=1 is set (CI sets it), which makes it a failure.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "zx/base/result.h"

namespace zx::testing {

inline constexpr uint32_t kNobodyUid = 65534;
inline constexpr uint32_t kNobodyGid = 65534;

// Why this process cannot run a child as another account; nullopt when it can.
std::optional<std::string> CannotSwitchUser();
// Whether the environment asks for the tests that switch accounts to run (ZX_REQUIRE_OTHER_USER).
bool OtherUserRequired();

#define ZX_SKIP_UNLESS_OTHER_USER()                                                       \
  do {                                                                                    \
    if (auto zx_why = ::zx::testing::CannotSwitchUser()) {                                \
      if (::zx::testing::OtherUserRequired())                                             \
        FAIL() << *zx_why << " (ZX_REQUIRE_OTHER_USER is set)";                           \
      GTEST_SKIP() << *zx_why;                                                            \
    }                                                                                     \
  } while (0)

// Writes the text and a newline to `fd` (the child's end of the channel).
void WriteLine(int fd, std::string_view text);

class OtherUserProcess {
 public:
  // Forks. The child drops its groups, takes `gid` and `uid`, and runs `body` with its end of a
  // two-way channel to the parent; its result is the child's exit status (77 when the switch
  // failed). The parent gets the handle at once.
  static Result<std::unique_ptr<OtherUserProcess>> Start(std::function<int(int fd)> body,
                                                         uint32_t uid = kNobodyUid,
                                                         uint32_t gid = kNobodyGid);
  // Kills the child if it still runs, and reaps it.
  ~OtherUserProcess();
  OtherUserProcess(const OtherUserProcess&) = delete;
  OtherUserProcess& operator=(const OtherUserProcess&) = delete;

  // The next line the child wrote, without its newline; nullopt at its end or after `limit`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Writes a line to the child.
  void Send(std::string_view line);
  // Waits for the child's end (bounded by `limit`, then killed) and gives its exit status.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  OtherUserProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  pid_t pid_;
  int fd_;
  std::string pending_;
  std::optional<int> status_;
};

}  // namespace zx::testing
