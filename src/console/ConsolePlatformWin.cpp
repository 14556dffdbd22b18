/*
 * Implements the platform calls with Winsock: WSAPoll for waiting, a loopback UDP socket connected
 * to itself as the wake signal, recv and send on sockets switched to non-blocking mode, and the
 * same address helpers as on POSIX. Results are mapped to the header's conventions through
 * WSAGetLastError.
 */
#include "console/ConsolePlatform.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "console/ConsoleConfig.hpp"

namespace courio {
namespace {

SOCKET Sock(TSocketHandle s) { return static_cast<SOCKET>(s); }

void AddressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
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
  if (ip.rfind("::ffff:", 0) == 0 && ip.find('.') != std::string::npos) ip = ip.substr(7);
}

// WSAEINTR and WSAEINPROGRESS count as would-block, so the caller waits and retries instead of
// dropping the connection.
bool Again() {
  int e = WSAGetLastError();
  return e == WSAEWOULDBLOCK || e == WSAEINTR || e == WSAEINPROGRESS;
}

}  // namespace

// A datagram socket on loopback that sends to itself: readable while a
// datagram waits, which WSAPoll sees like any socket.
TWakeSignal::TWakeSignal() {
  // Port 0 in the bind lets the system choose one; getsockname reads it back so that connect can
  // target the socket itself, after which send and recv need no address.
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (s != INVALID_SOCKET) ::closesocket(s);
    throw std::runtime_error("The console cannot make its wake-up socket");
  }
  // Non-blocking, so Clear stops once no datagram is left instead of waiting for the next.
  u_long yes = 1;
  ::ioctlsocket(s, FIONBIO, &yes);
  read_ = write_ = static_cast<TSocketHandle>(s);
}

TWakeSignal::~TWakeSignal() { ::closesocket(Sock(read_)); }

// Each Raise queues one datagram; the socket stays readable until Clear has drained them all.
void TWakeSignal::Raise() {
  char one = 1;
  ::send(Sock(write_), &one, 1, 0);
}

void TWakeSignal::Clear() {
  char buf[64];
  // Loops until recv fails, which on this non-blocking socket means the queue is empty.
  while (::recv(Sock(read_), buf, sizeof buf, 0) > 0) {
  }
}

bool WaitSockets(std::vector<TSocketWait>& waits, std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> fds;
  fds.reserve(waits.size());
  for (const auto& w : waits) fds.push_back({Sock(w.socket), static_cast<SHORT>(w.forWriting ? POLLWRNORM : POLLRDNORM), 0});
  int ms = static_cast<int>(std::clamp<long long>(timeout.count(), 0, 3600 * 1000));
  int rc = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
  // Any WSAPoll failure ends the wait with false; there is no retry for interruptions here.
  if (rc == SOCKET_ERROR) return false;
  // WSAPoll also reports errors and hang-ups unasked, so a broken socket reads as ready.
  for (size_t i = 0; i < waits.size(); ++i) waits[i].ready = rc > 0 && fds[i].revents != 0;
  return true;
}

void MakeNonBlocking(TSocketHandle socket) {
  u_long yes = 1;
  ::ioctlsocket(Sock(socket), FIONBIO, &yes);
}

void LengthenListenQueue(TSocketHandle socket) { ::listen(Sock(socket), SOMAXCONN); }

long ReceiveSome(TSocketHandle socket, char* buffer, size_t size) {
  // No per-call flag makes this non-blocking: it blocks unless MakeNonBlocking ran on the socket.
  // The length is an int, so one call moves at most 1 GiB (1 << 30); a 3 GiB buffer is filled over
  // several calls.
  int n = ::recv(Sock(socket), buffer, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
  if (n >= 0) return n;
  return Again() ? kWouldBlock : kSocketError;
}

long SendSome(TSocketHandle socket, const char* data, size_t size) {
  // Same 1 GiB cap as ReceiveSome; Windows raises no signal on a closed peer, so no flag is
  // needed.
  int n = ::send(Sock(socket), data, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
  if (n >= 0) return n;
  return Again() ? kWouldBlock : kSocketError;
}

void ShutdownSending(TSocketHandle socket) { ::shutdown(Sock(socket), SD_SEND); }
void CloseSocket(TSocketHandle socket) { ::closesocket(Sock(socket)); }

TConnectionInfo ConnectionInfoOf(TSocketHandle socket) {
  TConnectionInfo info;
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (::getsockname(Sock(socket), reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    AddressOf(addr, info.localAddress, info.localPort);
  len = sizeof addr;
  if (::getpeername(Sock(socket), reinterpret_cast<sockaddr*>(&addr), &len) == 0)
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

// Windows has no per-process descriptor limit to speak of.
size_t DescriptorLimit() { return SIZE_MAX; }

// The library's accept loop polls without waiting here unless given a wait,
// and closing the listening socket does not wake a blocked accept.
long AcceptWaitMicroseconds() { return 100000; }

bool OthersMayRead(const std::string&) { return false; }

}  // namespace courio
