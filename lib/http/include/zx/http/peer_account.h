#pragma once

// Which account owns the other end of a local TCP connection, and which one owns the listener
// that a connection to a local address would reach. The server's owner-only option
// (ServerOptions::owner_only) is built on the first; a client that must talk only to a server
// of its own account (the desktop app and its companions) on the second.

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

#include "zx/base/result.h"

namespace zx::http {

// True where the operating system can tell who owns a TCP socket of this machine (Linux).
bool PeerAccountLookupAvailable();

// The account (uid) that owns the socket at the other end of an accepted connection, given the
// connection's two endpoints as this side sees them: `local` is the accepted socket's own
// address, `remote` the peer's. An IPv4-mapped IPv6 pair is looked up as IPv4.
//
// Asks the kernel's socket diagnostics for that exact socket, and reads /proc/net/tcp or
// /proc/net/tcp6 only where the diagnostics do not work at all (checked once per process): their
// "no such socket" is final, so a vanished peer costs one question, never a scan of every
// socket of the machine. A socket that no process holds any longer (closed by its owner, or in
// TIME-WAIT) has no owner: the error's code() is kNotFound, as it is when no socket of this
// machine has that pair (a peer on another host). Other failures have the code kIo. Blocks for
// one netlink round trip: call it off the I/O threads.
Result<uint32_t> PeerAccount(const boost::asio::ip::tcp::endpoint& local,
                             const boost::asio::ip::tcp::endpoint& remote);

// The two ways PeerAccount asks, each alone (for tests).
Result<uint32_t> PeerAccountFromSocketDiag(const boost::asio::ip::tcp::endpoint& local,
                                           const boost::asio::ip::tcp::endpoint& remote);
Result<uint32_t> PeerAccountFromProcNet(const boost::asio::ip::tcp::endpoint& local,
                                        const boost::asio::ip::tcp::endpoint& remote);

// The owner of a listening socket: its account, and the socket's inode (which names it in
// /proc/<pid>/fd as "socket:[<inode>]").
struct ListenerOwner {
  uint32_t uid = 0;
  uint64_t inode = 0;
};

// The owner of the socket that accepts connections to the local `address` (an IPv4-mapped
// one is looked up as IPv4): the listener on that exact address, else one on the unspecified
// address of its family, or an IPv6 one on "::" that takes IPv4 too, as the kernel picks.
// Asks the socket diagnostics, and reads /proc/net/tcp and tcp6 where they do not work (as
// PeerAccount; their "no such listener" is final). No
// listener: the error's code() is kNotFound; other failures have the code kIo.
Result<ListenerOwner> ListenerAccount(const boost::asio::ip::tcp::endpoint& address);

// The two ways ListenerAccount asks, each alone (for tests).
Result<ListenerOwner> ListenerAccountFromSocketDiag(const boost::asio::ip::tcp::endpoint& address);
Result<ListenerOwner> ListenerAccountFromProcNet(const boost::asio::ip::tcp::endpoint& address);

// How many times this process has read /proc/net/tcp or tcp6 (for tests).
uint64_t ProcNetTableReads();

}  // namespace zx::http
