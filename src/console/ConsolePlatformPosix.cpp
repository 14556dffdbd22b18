/*
 * Implements the platform calls with POSIX sockets: poll for waiting, an eventfd as the wake
 * signal, recv and send made non-blocking by per-call flags, and getsockname, getpeername,
 * inet_pton, getrlimit and stat for the rest. Each function maps the system's result onto the
 * header's conventions, such as kWouldBlock and kSocketError, or an empty address when a lookup
 * fails.
 */
#include "console/ConsolePlatform.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "console/ConsoleConfig.hpp"

namespace courio {
namespace {

// The numeric address and port of a socket address.
void AddressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
  // Stays empty when the family is neither IPv4 nor IPv6; the port is then left as the caller had
  // it.
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  }
  ip = text;
  // An IPv4 client of a dual-stack socket: its plain IPv4 form.
  if (ip.rfind("::ffff:", 0) == 0 && ip.find('.') != std::string::npos) ip = ip.substr(7);
}

// EINTR counts as would-block, so an interrupted call makes the caller wait and retry instead of
// dropping the connection.
bool Again() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

}  // namespace

TWakeSignal::TWakeSignal() {
  // Each Raise adds 1 to the eventfd's counter, and one read returns the total and resets it to 0,
  // so three Raises need one Clear. Non-blocking, so Clear on a zero counter returns at once.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::runtime_error(std::string("The console cannot make an event descriptor: ") + strerror(errno));
  read_ = write_ = fd;
}

TWakeSignal::~TWakeSignal() { ::close(static_cast<int>(read_)); }

void TWakeSignal::Raise() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(static_cast<int>(write_), &one, sizeof one);
}

void TWakeSignal::Clear() {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(static_cast<int>(read_), &count, sizeof count);
}

bool WaitSockets(std::vector<TSocketWait>& waits, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  fds.reserve(waits.size());
  for (const auto& w : waits)
    fds.push_back({static_cast<int>(w.socket), static_cast<short>(w.forWriting ? POLLOUT : POLLIN), 0});
  // Negative timeouts become 0, so poll returns at once, and anything above one hour is cut to one
  // hour, which keeps the value within int.
  int ms = static_cast<int>(std::clamp<long long>(timeout.count(), 0, 3600 * 1000));
  int rc = ::poll(fds.data(), fds.size(), ms);
  // An interrupted poll is not a failure: it reports no socket ready and the caller waits again.
  if (rc < 0 && errno != EINTR) return false;
  // poll also sets POLLERR and POLLHUP unasked, so a broken socket reads as ready and the next
  // read or write finds the error.
  for (size_t i = 0; i < waits.size(); ++i) waits[i].ready = rc > 0 && fds[i].revents != 0;
  return true;
}

void MakeNonBlocking(TSocketHandle socket) {
  int fd = static_cast<int>(socket);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void LengthenListenQueue(TSocketHandle socket) { ::listen(static_cast<int>(socket), SOMAXCONN); }

long ReceiveSome(TSocketHandle socket, char* buffer, size_t size) {
  ssize_t n = ::recv(static_cast<int>(socket), buffer, size, MSG_DONTWAIT);
  if (n >= 0) return static_cast<long>(n);
  return Again() ? kWouldBlock : kSocketError;
}

long SendSome(TSocketHandle socket, const char* data, size_t size) {
  // MSG_NOSIGNAL: a write to a closed peer fails with EPIPE, giving kSocketError, instead of
  // raising SIGPIPE.
  ssize_t n = ::send(static_cast<int>(socket), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) return static_cast<long>(n);
  return Again() ? kWouldBlock : kSocketError;
}

void ShutdownSending(TSocketHandle socket) { ::shutdown(static_cast<int>(socket), SHUT_WR); }
void CloseSocket(TSocketHandle socket) { ::close(static_cast<int>(socket)); }

TConnectionInfo ConnectionInfoOf(TSocketHandle socket) {
  int fd = static_cast<int>(socket);
  TConnectionInfo info;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) AddressOf(addr, info.localAddress, info.localPort);
  len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    AddressOf(addr, info.remoteAddress, info.remotePort);
  info.loopback = IsLoopbackAddress(info.localAddress);
  return info;
}

bool ParseAddress(const std::string& text, unsigned char (&bytes)[16]) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::memset(bytes, 0, 10);
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes + 12, &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(bytes, &v6, 16);
    return true;
  }
  return false;
}

size_t DescriptorLimit() {
  rlimit files{};
  // A failed query and an unlimited soft limit both give SIZE_MAX, meaning no bound.
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(files.rlim_cur);
}

// Shutting a listening socket down wakes a blocked accept here, so an idle
// console costs no wake-ups.
long AcceptWaitMicroseconds() { return 0; }

bool OthersMayRead(const std::string& path) {
  struct stat st {};
  // Mode 077 covers the group and other bits for read, write and execute; a file that cannot be
  // stat'ed counts as readable by others.
  return ::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) != 0;
}

}  // namespace courio
