/*
 * Connects to the service's Unix socket and sends one encoded request frame in full. It then reads
 * until a complete answer frame decodes, with a single deadline covering the whole wait. TSocket
 * closes the descriptor on every way out, including a throw.
 */
#include "actions/ActionClient.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace courio {
namespace {

class TSocket {
 public:
  explicit TSocket(int fd) : fd_(fd) {}
  ~TSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::runtime_error Failure(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

TActionAnswer CallActionSocket(const std::string& socketPath, const TActionRequest& request,
                               std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL, so a path as long as the array is refused; the
  // memcpy below copies size()+1 bytes, NUL included.
  if (socketPath.size() >= sizeof address.sun_path) throw std::runtime_error("Socket path too long: " + socketPath);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  TSocket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) throw Failure("Cannot create a socket");
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw Failure("No service answers on " + socketPath);

  std::string frame = EncodeRequest(request);
  // send may take only part of the frame, so the loop runs until every byte is gone, retrying on
  // EINTR; MSG_NOSIGNAL makes a closed peer an error instead of SIGPIPE.
  for (size_t sent = 0; sent < frame.size();) {
    ssize_t n = ::send(socket.fd(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure("Cannot send the request");
    sent += static_cast<size_t>(n);
  }

  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string in;
  char chunk[16 * 1024];
  // Decoding comes before each read, so an answer already complete returns without waiting; bytes
  // after that frame are ignored.
  while (true) {
    TActionAnswer answer;
    size_t used = 0;
    TFrameResult r = DecodeAnswer(in, answer, used);
    if (r == TFrameResult::Complete) return answer;
    if (r == TFrameResult::Malformed) throw std::runtime_error("The service's answer is not a valid frame");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("No answer within " + std::to_string(timeout.count() / 1000) + " s");
    pollfd p{socket.fd(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw Failure("Cannot wait for the answer");
    // A timed-out poll loops back so the deadline check above decides; a wait that rounded down
    // may poll once more for the last fraction.
    if (ready == 0) continue;
    ssize_t n = ::recv(socket.fd(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure("Cannot read the answer");
    if (n == 0) throw std::runtime_error("The service closed the connection before answering");
    in.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace courio
