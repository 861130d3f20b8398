#include "zx/http/peer_account.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/stat.h>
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

namespace {

// What the diagnostics or the tables tell of one socket.
struct SocketOwner {
  uint32_t uid = 0;
  uint64_t inode = 0;  // 0: no process holds it
};

// Asks the kernel's socket diagnostics for the one socket that the kernel would find for a
// packet from `dst` to `src`, in the states `states` (a mask of 1 << TCP_*): the socket whose
// own address is `src` and whose peer is `dst` (an established one), or, where `dst` is the
// unspecified address and port, the listener that accepts connections to `src`.
Result<SocketOwner> AskSocketDiag(const tcp::endpoint& src, const tcp::endpoint& dst,
                                  uint32_t states, const tcp::endpoint& named) {
  const int fd = diag_socket.Get();
  if (fd < 0) return IoError("failed to open the socket diagnostics", errno);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = ++diag_seq;
  message.request.sdiag_family = src.address().is_v4() ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = states;
  message.request.id.idiag_sport = htons(src.port());
  message.request.id.idiag_dport = htons(dst.port());
  AddressWords(src.address(), message.request.id.idiag_src);
  AddressWords(dst.address(), message.request.id.idiag_dst);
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
        if (e->error == -ENOENT) return NoOwner(named);
        return IoError("the socket diagnostics refused the question", -e->error);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->id.idiag_sport != message.request.id.idiag_sport ||
          m->id.idiag_dport != message.request.id.idiag_dport)
        continue;
      // The kernel's look-up may answer with a socket in a state that was not asked for.
      if (m->idiag_state >= 32 || (states & (1U << m->idiag_state)) == 0) return NoOwner(named);
      // A socket no process holds (closed and lingering, TIME-WAIT) has no inode and reports
      // no real owner.
      if (m->idiag_inode == 0) return NoOwner(named);
      return SocketOwner{m->idiag_uid, m->idiag_inode};
    }
  }
}

// The kernel prints each 32-bit word of an address as the number it is in memory.
std::string ProcNetText(const tcp::endpoint& e) {
  const bool v4 = e.address().is_v4();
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
}

// One row of /proc/net/tcp or /proc/net/tcp6.
struct TableRow {
  std::string local, remote;
  unsigned state = 0;
  SocketOwner owner;
};

std::atomic<uint64_t> table_reads{0};

// Calls `row` for each socket of the table of the family of `v4`, until it returns true.
Status ScanProcNet(bool v4, const std::function<bool(const TableRow&)>& row) {
  table_reads.fetch_add(1, std::memory_order_relaxed);
  const char* table = v4 ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream in(table);
  if (!in) return IoError(std::string("failed to read ") + table, errno);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, state, queues, timer, retransmits;
    TableRow r;
    uint64_t uid = 0, timeout = 0;
    if (!(fields >> slot >> r.local >> r.remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> r.owner.inode))
      continue;
    r.state = static_cast<unsigned>(std::strtoul(state.c_str(), nullptr, 16));
    r.owner.uid = static_cast<uint32_t>(uid);
    if (row(r)) break;
  }
  return Ok();
}

constexpr uint32_t kAnyState = ~0U;
constexpr unsigned kListenState = 10;  // TCP_LISTEN

// Whether the socket diagnostics answer here, asked once: they find a listener of this process's
// own. Where they do, their "no such socket" (ENOENT, or a socket no process holds) is the
// kernel's definite word, and a table read (a scan of every socket of the machine, slow with
// tens of thousands open) would only tell the same. Where they do not (no diagnostics module, a
// sandbox that forbids netlink), their ENOENT means nothing and the tables answer.
bool DiagnosticsAnswer() {
  static const bool answer = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    bool found = false;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0) {
      struct stat own {};
      const tcp::endpoint listener(asio::ip::address_v4::loopback(), ntohs(at.sin_port));
      auto owner = AskSocketDiag(listener, tcp::endpoint(asio::ip::address_v4(), 0),
                                 1U << kListenState, listener);
      found = owner && ::fstat(fd, &own) == 0 && owner->inode == own.st_ino;
    }
    ::close(fd);
    return found;
  }();
  return answer;
}

}  // namespace

uint64_t ProcNetTableReads() { return table_reads.load(std::memory_order_relaxed); }

Result<uint32_t> PeerAccountFromSocketDiag(const tcp::endpoint& local_in,
                                           const tcp::endpoint& remote_in) {
  const tcp::endpoint local = Unmapped(local_in);
  const tcp::endpoint remote = Unmapped(remote_in);
  // The peer's socket: its source is our remote end, its destination our local end.
  auto owner = AskSocketDiag(remote, local, kAnyState, remote);
  if (!owner) return owner.error();
  return owner->uid;
}

Result<uint32_t> PeerAccountFromProcNet(const tcp::endpoint& local_in,
                                        const tcp::endpoint& remote_in) {
  const tcp::endpoint local = Unmapped(local_in);
  const tcp::endpoint remote = Unmapped(remote_in);
  const std::string want_local = ProcNetText(remote);
  const std::string want_remote = ProcNetText(local);
  std::optional<Result<uint32_t>> found;
  auto scanned = ScanProcNet(remote.address().is_v4(), [&](const TableRow& r) {
    if (r.local != want_local || r.remote != want_remote) return false;
    if (r.owner.inode == 0)
      found = NoOwner(remote);
    else
      found = r.owner.uid;
    return true;
  });
  if (!scanned) return scanned.error();
  if (found) return *found;
  return NoOwner(remote);
}

Result<ListenerOwner> ListenerAccountFromSocketDiag(const tcp::endpoint& address_in) {
  const tcp::endpoint address = Unmapped(address_in);
  const tcp::endpoint nowhere(address.address().is_v4() ? asio::ip::address(asio::ip::address_v4())
                                                        : asio::ip::address(asio::ip::address_v6()),
                              0);
  auto owner = AskSocketDiag(address, nowhere, 1U << kListenState, address);
  if (!owner) return owner.error();
  return ListenerOwner{owner->uid, owner->inode};
}

Result<ListenerOwner> ListenerAccountFromProcNet(const tcp::endpoint& address_in) {
  const tcp::endpoint address = Unmapped(address_in);
  const bool v4 = address.address().is_v4();
  const asio::ip::address any =
      v4 ? asio::ip::address(asio::ip::address_v4()) : asio::ip::address(asio::ip::address_v6());
  // The kernel gives a connection to the listener on its exact address before one on the
  // unspecified address; an IPv4 connection also reaches an IPv6 listener on "::" (one that
  // takes both families: the table cannot tell, so it is taken to).
  struct Want {
    bool v4;
    std::string local;
  };
  const Want wants[] = {
      {v4, ProcNetText(address)},
      {v4, ProcNetText(tcp::endpoint(any, address.port()))},
      {false, ProcNetText(tcp::endpoint(asio::ip::address_v6(), address.port()))},
  };
  for (size_t i = 0; i < (v4 ? 3u : 2u); ++i) {
    std::optional<SocketOwner> found;
    auto scanned = ScanProcNet(wants[i].v4, [&](const TableRow& r) {
      if (r.state != kListenState || r.local != wants[i].local) return false;
      found = r.owner;
      return true;
    });
    // A machine without IPv6 has no tcp6 table.
    if (!scanned && wants[i].v4 == v4) return scanned.error();
    if (found && found->inode != 0) return ListenerOwner{found->uid, found->inode};
  }
  return NoOwner(address);
}

Result<ListenerOwner> ListenerAccount(const tcp::endpoint& address) {
  auto diag = ListenerAccountFromSocketDiag(address);
  if (diag) return diag;
  if (diag.error().code() == ErrorCode::kNotFound && DiagnosticsAnswer()) return diag;
  auto table = ListenerAccountFromProcNet(address);
  if (table || table.error().code() == ErrorCode::kNotFound) return table;
  if (diag.error().code() == ErrorCode::kNotFound) return diag;
  return Error("failed to find the owner of the listener on " + Text(address) + " (" +
                   diag.error().what() + ")",
               table.error())
      .WithCode(ErrorCode::kIo);
}

Result<uint32_t> PeerAccount(const tcp::endpoint& local, const tcp::endpoint& remote) {
  auto diag = PeerAccountFromSocketDiag(local, remote);
  if (diag) return diag;
  // "No such socket" from diagnostics that work is final: the peer is gone.
  if (diag.error().code() == ErrorCode::kNotFound && DiagnosticsAnswer()) return diag;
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
uint64_t ProcNetTableReads() { return 0; }

Result<uint32_t> PeerAccountFromSocketDiag(const tcp::endpoint&, const tcp::endpoint&) {
  return Error("socket diagnostics are not available on this platform");
}
Result<uint32_t> PeerAccountFromProcNet(const tcp::endpoint&, const tcp::endpoint&) {
  return Error("/proc/net/tcp is not available on this platform");
}
Result<uint32_t> PeerAccount(const tcp::endpoint& local, const tcp::endpoint& remote) {
  return PeerAccountFromSocketDiag(local, remote);
}
Result<ListenerOwner> ListenerAccountFromSocketDiag(const tcp::endpoint&) {
  return Error("socket diagnostics are not available on this platform");
}
Result<ListenerOwner> ListenerAccountFromProcNet(const tcp::endpoint&) {
  return Error("/proc/net/tcp is not available on this platform");
}
Result<ListenerOwner> ListenerAccount(const tcp::endpoint& address) {
  return ListenerAccountFromSocketDiag(address);
}

#endif

}  // namespace zx::http
