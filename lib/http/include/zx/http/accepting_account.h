#pragma once

// Which account accepted a connection that this process made: the client's side of the
// question PeerAccount answers for a server. A client that must talk only to a server of its
// own account asks it once the connection is made and before it sends anything.

#include <chrono>
#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

#include "zx/base/result.h"

namespace zx::http {

// The account (uid) of the socket that accepted the connection whose ends, as this side sees
// them, are `local` (ours) and `remote` (the server's address). A connection that waits in its
// listener's queue has no owner to tell yet: it is asked again until the server has accepted it
// or `wait` has passed. The error's code() is kNotFound when no owner could be told by then (the
// server never accepted it, closed it, or is on another machine), kIo for other failures.
Result<uint32_t> AcceptingAccount(const boost::asio::ip::tcp::endpoint& local,
                                  const boost::asio::ip::tcp::endpoint& remote,
                                  std::chrono::milliseconds wait);

}  // namespace zx::http
