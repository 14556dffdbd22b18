/*
 * Serves the action socket on POSIX. Start takes an exclusive flock on "<path>.lock", binds a
 * socket under a temporary name, renames it into place and starts one thread running Serve. Serve
 * polls an eventfd, the listener and each connection, feeds received bytes to TActionConnection,
 * writes queued answers, and closes finished or overdue connections. Stop requests stop, wakes the
 * eventfd, joins, then removes the socket file and closes descriptors.
 */
#include "actions/ActionSocketServer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <stdexcept>
#include <vector>

#include "actions/ActionConnection.hpp"
#include "common/log/LogFacility.hpp"
#include "common/util/StopToken.hpp"

namespace courio {
namespace {

using TClock = std::chrono::steady_clock;

std::runtime_error SystemError(const std::string& what, int err) {
  return std::runtime_error(what + ": " + std::strerror(err));
}

sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    throw std::runtime_error("Socket path too long (" + std::to_string(path.size()) + " bytes): " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Resets to -1, so closing twice, as Stop and the Start cleanup path may, does nothing the second
// time.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct TConnection {
  int fd = -1;
  TActionConnection frames;
};

}  // namespace

struct TActionSocketServer::TPlatform {
  int lockFd = -1;
  int listenFd = -1;
  int wakeFd = -1;  // eventfd: Stop writes, the serving thread ends
};

std::string ActionEndpointPath(const std::string& homeFolder) { return homeFolder + "CourioSvc.sock"; }

TActionSocketServer::TActionSocketServer(std::string path, TDispatch dispatch, TActionSocketOptions options)
    : path_(std::move(path)), dispatch_(std::move(dispatch)), options_(options), platform_(new TPlatform) {}

TActionSocketServer::~TActionSocketServer() { Stop(); }

bool TActionSocketServer::Start() {
  // Already serving: a second Start does nothing and reports success.
  if (thread_.joinable()) return true;
  sockaddr_un finalAddress = SocketAddress(path_);  // checks the length before anything is made
  (void)finalAddress;

  platform_->lockFd = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (platform_->lockFd < 0) throw SystemError("Cannot open " + path_ + ".lock", errno);
  // Non-blocking, so a lock held by another process gives EWOULDBLOCK, reported as false; the lock
  // lasts as long as lockFd stays open.
  if (::flock(platform_->lockFd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    CloseFd(platform_->lockFd);
    if (err == EWOULDBLOCK) return false;
    throw SystemError("Cannot lock " + path_ + ".lock", err);
  }

  try {
    // Bound under a private name, restricted, then renamed over the final
    // name: clients never see the socket with other permissions, and a stale
    // file from a crash is replaced in the same step.
    std::string temp = path_ + "." + std::to_string(::getpid()) + ".new";
    sockaddr_un address = SocketAddress(temp);
    platform_->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (platform_->listenFd < 0) throw SystemError("Cannot create a socket", errno);
    ::unlink(temp.c_str());
    if (::bind(platform_->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw SystemError("Cannot bind " + temp, errno);
    if (::chmod(temp.c_str(), 0600) != 0 || ::listen(platform_->listenFd, 16) != 0 || ::rename(temp.c_str(), path_.c_str()) != 0) {
      int err = errno;
      ::unlink(temp.c_str());
      throw SystemError("Cannot set up " + path_, err);
    }
    platform_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (platform_->wakeFd < 0) throw SystemError("Cannot create an eventfd", errno);
    // A stop source cannot be reset after stop was requested, so each Start takes a fresh one;
    // otherwise a restart would begin already stopped.
    stopSource_ = std::stop_source();
    thread_ = std::thread([this] {
      TStopTokenScope stopScope(stopSource_.get_token());
      Serve();
    });
  } catch (...) {
    // Once listenFd exists the rename may already have put the socket under its final name, so
    // that name is removed; the lock is still held here.
    if (platform_->listenFd >= 0) ::unlink(path_.c_str());
    CloseAll();
    throw;
  }
  return true;
}

void TActionSocketServer::Stop() {
  if (thread_.joinable()) {
    stopSource_.request_stop();  // abandons a cloud request the current call waits for
    uint64_t one = 1;
    // Wakes the poll in Serve, which the stop request alone does not interrupt.
    if (::write(platform_->wakeFd, &one, sizeof one) < 0) {
      // The eventfd cannot be full with one write; nothing else can fail here.
    }
    thread_.join();
    ::unlink(path_.c_str());  // ours: the lock is still held
  }
  CloseAll();
}

void TActionSocketServer::CloseAll() {
  CloseFd(platform_->wakeFd);
  CloseFd(platform_->listenFd);
  CloseFd(platform_->lockFd);  // releases the lock last
}

void TActionSocketServer::Serve() {
  std::list<TConnection> connections;
  std::vector<pollfd> fds;
  std::vector<TConnection*> polled;
  char chunk[64 * 1024];

  auto deadlineOf = [this](const TConnection& c) { return c.frames.Deadline(options_); };

  while (true) {
    fds.clear();
    polled.clear();
    fds.push_back({platform_->wakeFd, POLLIN, 0});
    // At maxConnections the listener is polled for no events, so new clients stay in the kernel's
    // listen queue of 16.
    short accepting = connections.size() < options_.maxConnections ? POLLIN : 0;
    fds.push_back({platform_->listenFd, accepting, 0});
    TClock::time_point now = TClock::now();
    TClock::time_point next = TClock::time_point::max();
    for (auto& c : connections) {
      // With answers queued, only writability is awaited, so no new request is read until the
      // client drains them; a done client with nothing to send waits only for its deadline.
      short events = c.frames.Pending().empty() ? (c.frames.IsClientDone() ? 0 : POLLIN) : POLLOUT;
      fds.push_back({c.fd, events, 0});
      polled.push_back(&c);
      next = std::min(next, deadlineOf(c));
    }
    int timeoutMs = -1;
    // Sleeps until the earliest connection deadline plus 1 ms, because duration_cast rounds down,
    // capped at one hour; a deadline 2.4 ms away gives 2 + 1 = 3 ms.
    if (next != TClock::time_point::max())
      timeoutMs = static_cast<int>(std::clamp<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1, 0, 60 * 60 * 1000));
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
      Log(TLogLevel::Error, "[TActionSocketServer.Serve] Error : %", {std::strerror(errno)});
      break;
    }
    if (fds[0].revents) break;  // Stop

    if (fds[1].revents & POLLIN) {
      while (connections.size() < options_.maxConnections) {
        int fd = ::accept4(platform_->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        connections.push_back(TConnection{fd, TActionConnection()});
      }
    }

    // polled[i] matches fds[i + 2]; connections accepted in this pass are not in polled and are
    // first polled on the next pass.
    for (size_t i = 0; i < polled.size(); ++i) {
      TConnection& c = *polled[i];
      short revents = fds[i + 2].revents;
      if (revents & (POLLIN | POLLHUP | POLLERR)) {
        // Every complete request among the bytes is answered in order.
        size_t received = 0;
        // Reading stops after about kMaxFrameBytes per pass, so one flooding client cannot hold
        // the single thread; the rest is read on the next poll.
        while (!c.frames.IsClientDone() && received <= kMaxFrameBytes) {
          ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
          if (n > 0) {
            received += static_cast<size_t>(n);
            c.frames.Received(chunk, static_cast<size_t>(n), dispatch_);
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          // A zero read is the peer's end, and any error other than would-block ends the client
          // too.
          if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) c.frames.ClientDone();
          break;
        }
      }
      const std::string& pending = c.frames.Pending();
      // Also tried when readable or hung up, so answers made in this same pass go out without
      // waiting for another poll.
      if (!pending.empty() && (revents & (POLLOUT | POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::send(c.fd, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n > 0) c.frames.Sent(static_cast<size_t>(n));
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          // On a send error the queued answers are dropped and the client marked done, so Finished
          // closes the connection below.
          c.frames.Sent(pending.size());
          c.frames.ClientDone();
        }
      }
    }

    // Close what is finished (client gone, nothing left to send) or overdue.
    now = TClock::now();
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->frames.Finished() || now >= deadlineOf(*it)) {
        ::close(it->fd);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Reached on Stop or a failed poll; answers still queued are discarded with their connections.
  for (auto& c : connections) ::close(c.fd);
}

}  // namespace courio
