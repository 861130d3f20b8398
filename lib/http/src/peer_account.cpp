#include "zx/http/peer_account.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace zx::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

#if defined(__linux__)

namespace {

// An IPv4-mapped IPv6 endpoint as the IPv4 one it stands for: its socket at the other end is an
// IPv4 socket.
tcp::endpoint Unmapped(const tcp::endpoint& e) {
  const asio::ip::address a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), e.port()};
  return e;
}

std::string Text(const tcp::endpoint& e) {
  const asio::ip::address a = e.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
}

Error NoOwner(const tcp::endpoint& peer) {
  return Error("no process holds the socket " + Text(peer)).WithCode(ErrorCode::kNotFound);
}

// Fills `out` (four 32-bit words in network order) with the address.
void AddressWords(const asio::ip::address& a, __be32 out[4]) {
  std::memset(out, 0, 4 * sizeof(__be32));
  if (a.is_v4()) {
    const auto bytes = a.to_v4().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  } else {
    const auto bytes = a.to_v6().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  }
}

// One netlink socket per thread, opened on first use and kept: a lookup per accepted
// connection then costs one send and one receive.
class DiagSocket {
 public:
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() {
    if (fd_ >= 0) return fd_;
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    // The kernel answers while the question is sent; the bound only keeps a lost answer from
    // holding the thread.
    timeval bound{1, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    return fd_;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

thread_local DiagSocket diag_socket;
thread_local uint32_t diag_seq = 0;

Error IoError(std::string what, int err) {
  return Error(std::move(what) + ": " + std::strerror(err)).WithCode(ErrorCode::kIo);
}

}  // namespace

bool PeerAccountLookupAvailable() { return true; }

Result<uint32_t> PeerAccountFromSocketDiag(const tcp::endpoint& local_in,
                                           const tcp::endpoint& remote_in) {
  const tcp::endpoint local = Unmapped(local_in);
  const tcp::endpoint remote = Unmapped(remote_in);
  const int fd = diag_socket.Get();
  if (fd < 0) return IoError("failed to open the socket diagnostics", errno);

  // The peer's socket: its source is our remote end, its destination our local end.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = ++diag_seq;
  message.request.sdiag_family = remote.address().is_v4() ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id.idiag_sport = htons(remote.port());
  message.request.id.idiag_dport = htons(local.port());
  AddressWords(remote.address(), message.request.id.idiag_src);
  AddressWords(local.address(), message.request.id.idiag_dst);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    const int err = errno;
    diag_socket.Reset();
    return IoError("failed to ask the socket diagnostics", err);
  }

  alignas(nlmsghdr) std::array<char, 8192> buffer;
  for (;;) {
    ssize_t got;
    do {
      got = ::recv(fd, buffer.data(), buffer.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      const int err = errno;
      diag_socket.Reset();
      return IoError("failed to read the socket diagnostics", err);
    }
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      // An answer to an earlier question that timed out or was cut short: not ours.
      if (h->nlmsg_seq != message.header.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == -ENOENT) return NoOwner(remote);
        return IoError("the socket diagnostics refused the question", -e->error);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->id.idiag_sport != message.request.id.idiag_sport ||
          m->id.idiag_dport != message.request.id.idiag_dport)
        continue;
      // A socket no process holds (closed and lingering, TIME-WAIT) has no inode and reports
      // no real owner.
      if (m->idiag_inode == 0) return NoOwner(remote);
      return m->idiag_uid;
    }
  }
}

Result<uint32_t> PeerAccountFromProcNet(const tcp::endpoint& local_in,
                                        const tcp::endpoint& remote_in) {
  const tcp::endpoint local = Unmapped(local_in);
  const tcp::endpoint remote = Unmapped(remote_in);
  const bool v4 = remote.address().is_v4();
  // The kernel prints each 32-bit word of an address as the number it is in memory.
  auto hex = [v4](const tcp::endpoint& e) {
    __be32 words[4];
    AddressWords(e.address(), words);
    std::string out;
    char piece[16];
    for (int i = 0; i < (v4 ? 1 : 4); ++i) {
      std::snprintf(piece, sizeof piece, "%08X", static_cast<unsigned>(words[i]));
      out += piece;
    }
    std::snprintf(piece, sizeof piece, ":%04X", static_cast<unsigned>(e.port()));
    return out + piece;
  };
  const std::string want_local = hex(remote);
  const std::string want_remote = hex(local);
  const char* table = v4 ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream in(table);
  if (!in) return IoError(std::string("failed to read ") + table, errno);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits;
    uint64_t uid = 0, timeout = 0, inode = 0;
    if (!(fields >> slot >> local_address >> remote_address >> state >> queues >> timer >>
          retransmits >> uid >> timeout >> inode))
      continue;
    if (local_address != want_local || remote_address != want_remote) continue;
    if (inode == 0) return NoOwner(remote);
    return static_cast<uint32_t>(uid);
  }
  return NoOwner(remote);
}

Result<uint32_t> PeerAccount(const tcp::endpoint& local, const tcp::endpoint& remote) {
  auto diag = PeerAccountFromSocketDiag(local, remote);
  if (diag) return diag;
  // No diagnostics here (a kernel without them answers "no such entry" too, a sandbox may
  // forbid netlink): the tables, which tell the same where both exist.
  auto table = PeerAccountFromProcNet(local, remote);
  if (table || table.error().code() == ErrorCode::kNotFound) return table;
  if (diag.error().code() == ErrorCode::kNotFound) return diag;
  return Error("failed to find the owner of " + Text(remote) + " (" + diag.error().what() + ")",
               table.error())
      .WithCode(ErrorCode::kIo);
}

#else

bool PeerAccountLookupAvailable() { return false; }

Result<uint32_t> PeerAccountFromSocketDiag(const tcp::endpoint&, const tcp::endpoint&) {
  return Error("socket diagnostics are not available on this platform");
}
Result<uint32_t> PeerAccountFromProcNet(const tcp::endpoint&, const tcp::endpoint&) {
  return Error("/proc/net/tcp is not available on this platform");
}
Result<uint32_t> PeerAccount(const tcp::endpoint& local, const tcp::endpoint& remote) {
  return PeerAccountFromSocketDiag(local, remote);
}

#endif

}  // namespace zx::http
