#pragma once
// A TCP proxy on 127.0.0.1 standing in for a shop's line to the cloud: every
// byte reaches the other side `delay` after it was sent, in both directions,
// and a new connection costs one round trip before its first byte goes out
// (the TCP handshake), with no limit on bandwidth. A round trip is 2 x delay.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace courio::bench {

class TDelayProxy {
 public:
  using TClock = std::chrono::steady_clock;

  TDelayProxy(int upstreamPort, std::chrono::milliseconds delay) : upstreamPort_(upstreamPort), delay_(delay) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("delay proxy cannot listen");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~TDelayProxy() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      for (auto& c : connections_) c.Shut();
    }
    wake_.notify_all();
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_);
    for (auto& c : connections_) c.Join();
  }
  TDelayProxy(const TDelayProxy&) = delete;
  TDelayProxy& operator=(const TDelayProxy&) = delete;

  int Port() const { return port_; }
  // Connections accepted so far.
  int Connections() const { return accepted_.load(); }

 private:
  struct TChunk {
    TClock::time_point due;
    std::string bytes;  // empty: the sender closed its side
  };
  // One direction of one connection.
  struct TPipe {
    int from = -1;
    int to = -1;
    std::deque<TChunk> queue;  // guarded by the proxy's mutex_
    std::thread reader;
    std::thread writer;
  };
  struct TConnection {
    int client = -1;
    int upstream = -1;
    TPipe up;
    TPipe down;
    std::thread opener;
    std::atomic<int> ended{0};  // pipe threads that returned; 4 (or a failed open) is the end
    void Shut() {
      if (client >= 0) ::shutdown(client, SHUT_RDWR);
      if (upstream >= 0) ::shutdown(upstream, SHUT_RDWR);
    }
    void Join() {
      if (opener.joinable()) opener.join();
      for (TPipe* p : {&up, &down}) {
        if (p->reader.joinable()) p->reader.join();
        if (p->writer.joinable()) p->writer.join();
      }
      if (client >= 0) ::close(client);
      if (upstream >= 0) ::close(upstream);
    }
  };

  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }

  static void NoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  void Accept() {
    for (;;) {
      int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      NoDelay(c);
      ++accepted_;
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        ::close(c);
        return;
      }
      // Connections whose pipes all ended are joined and forgotten, so a
      // run of short connections does not pile up threads.
      for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->ended.load() >= 4) {
          it->Join();
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
      TConnection& conn = connections_.emplace_back();
      conn.client = c;
      conn.opener = std::thread([this, &conn] { Open(conn); });
    }
  }

  // The handshake's round trip, then the upstream connection and the pipes.
  void Open(TConnection& conn) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_for(lock, 2 * delay_, [this] { return stopping_; })) return;
      conn.upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    }
    sockaddr_in a = Loopback(upstreamPort_);
    if (::connect(conn.upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      conn.Shut();
      conn.ended = 4;
      return;
    }
    NoDelay(conn.upstream);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    Start(conn, conn.up, conn.client, conn.upstream);
    Start(conn, conn.down, conn.upstream, conn.client);
  }

  void Start(TConnection& conn, TPipe& pipe, int from, int to) {
    pipe.from = from;
    pipe.to = to;
    pipe.reader = std::thread([this, &conn, &pipe] {
      Read(pipe);
      ++conn.ended;
    });
    pipe.writer = std::thread([this, &conn, &pipe] {
      Write(pipe);
      ++conn.ended;
    });
  }

  void Read(TPipe& pipe) {
    char buffer[16384];
    for (;;) {
      ssize_t n = ::recv(pipe.from, buffer, sizeof buffer, 0);
      TChunk chunk{TClock::now() + delay_, n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string()};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        pipe.queue.push_back(std::move(chunk));
      }
      wake_.notify_all();
      if (n <= 0) return;
    }
  }

  void Write(TPipe& pipe) {
    for (;;) {
      TChunk chunk;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !pipe.queue.empty(); });
        if (stopping_) return;
        const TClock::time_point due = pipe.queue.front().due;
        if (wake_.wait_until(lock, due, [this] { return stopping_; })) return;
        chunk = std::move(pipe.queue.front());
        pipe.queue.pop_front();
      }
      if (chunk.bytes.empty()) {
        ::shutdown(pipe.to, SHUT_WR);
        return;
      }
      size_t off = 0;
      while (off < chunk.bytes.size()) {
        ssize_t n = ::send(pipe.to, chunk.bytes.data() + off, chunk.bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
          ::shutdown(pipe.from, SHUT_RDWR);
          return;
        }
        off += static_cast<size_t>(n);
      }
    }
  }

  const int upstreamPort_;
  const std::chrono::milliseconds delay_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;                // guarded by mutex_
  std::list<TConnection> connections_;   // guarded by mutex_ (a list: elements never move)
};

}  // namespace courio::bench
