#pragma once
// What the console needs of the platform beyond cpp-httplib: waiting on many
// sockets at once with a way to wake the wait, non-blocking reads and
// writes, a connection's addresses, numeric addresses, the process's
// descriptor limit and whether others may read a file. One declaration, two
// implementations chosen by the build: ConsolePlatformPosix.cpp (poll,
// eventfd) and ConsolePlatformWin.cpp (WSAPoll, a loopback datagram socket).
//
// Thread-safety: every function may be called from any thread; a TWakeSignal
// may be raised from any thread. Failure: only TWakeSignal's constructor
// throws (std::runtime_error).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace courio {

// A socket of the platform (a file descriptor or a SOCKET).
using TSocketHandle = intptr_t;

// Where a connection was accepted and where it comes from.
struct TConnectionInfo {
  std::string localAddress;   // the address the client reached, numeric
  std::string remoteAddress;  // numeric
  int localPort = 0;
  int remotePort = 0;
  bool loopback = false;  // reached on a loopback address
};

// A flag that wakes a WaitSockets that includes its handle: raised once it
// stays raised until cleared.
class TWakeSignal {
 public:
  TWakeSignal();
  ~TWakeSignal();
  TWakeSignal(const TWakeSignal&) = delete;
  TWakeSignal& operator=(const TWakeSignal&) = delete;
  void Raise();
  void Clear();
  TSocketHandle Handle() const { return read_; }

 private:
  TSocketHandle read_ = -1;
  TSocketHandle write_ = -1;  // the same as read_ where one handle does both
};

struct TSocketWait {
  TSocketHandle socket;
  bool forWriting = false;  // else for reading
  bool ready = false;       // set by WaitSockets (also on error or hang-up)
};
// Waits until at least one socket is ready or `timeout` passes; false when
// the wait itself failed.
bool WaitSockets(std::vector<TSocketWait>& waits, std::chrono::milliseconds timeout);

void MakeNonBlocking(TSocketHandle socket);
// Lets the kernel queue as many connections for a listening socket as it
// allows (cpp-httplib asks for 5).
void LengthenListenQueue(TSocketHandle socket);
// A non-blocking read or write: the bytes moved (> 0), 0 when the peer
// closed (reads only), kWouldBlock, or kSocketError.
constexpr long kWouldBlock = -1;
constexpr long kSocketError = -2;
long ReceiveSome(TSocketHandle socket, char* buffer, size_t size);
long SendSome(TSocketHandle socket, const char* data, size_t size);
void ShutdownSending(TSocketHandle socket);
void CloseSocket(TSocketHandle socket);

// Where an accepted connection arrived and where it comes from.
TConnectionInfo ConnectionInfoOf(TSocketHandle socket);

// The 16 bytes of a numeric IPv4 or IPv6 address (IPv4 as IPv4-mapped IPv6);
// false when `text` is not one.
bool ParseAddress(const std::string& text, unsigned char (&bytes)[16]);

// How many descriptors (sockets, files) the process may have open at once.
size_t DescriptorLimit();
// How long the accepting thread waits for a connection before it looks
// whether the server was stopped, in microseconds; 0: it waits in accept
// until a connection comes or the listening socket is shut down.
long AcceptWaitMicroseconds();
// True when the file may be read by others than its owner (POSIX: group or
// other permission bits). On Windows a file's ACL is its administrator's
// matter: false.
bool OthersMayRead(const std::string& path);

}  // namespace courio
