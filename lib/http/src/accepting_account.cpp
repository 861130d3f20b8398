#include "zx/http/accepting_account.h"

#include <algorithm>
#include <thread>

#include "zx/http/peer_account.h"

namespace zx::http {

Result<uint32_t> AcceptingAccount(const boost::asio::ip::tcp::endpoint& local,
                                  const boost::asio::ip::tcp::endpoint& remote,
                                  std::chrono::milliseconds wait) {
  // The other end of our connection is the socket the server accepted: PeerAccount asks for the
  // socket whose own address is `remote` and whose peer is `local`.
  auto owner = PeerAccount(local, remote);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (auto pause = std::chrono::microseconds(200);
       !owner && owner.error().code() == ErrorCode::kNotFound &&
       std::chrono::steady_clock::now() < deadline;
       pause = std::min(pause * 2, std::chrono::microseconds(10000))) {
    std::this_thread::sleep_for(pause);
    owner = PeerAccount(local, remote);
  }
  return owner;
}

}  // namespace zx::http
