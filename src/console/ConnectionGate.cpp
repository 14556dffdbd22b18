/*
 * Implements the gate. Accepted sockets and connections coming back from a worker are pushed onto
 * incoming_ under mutex_. The room thread swaps that vector out, sends each connection to ready_
 * (header already complete) or to its own room_ list, applies deadlines and the connection cap,
 * and polls the room's sockets together with the wake and stop signals. Workers block on
 * readyChanged_, run serve_ on one connection at a time, then close, drain or requeue it through
 * incoming_. open_ counts a connection from Admit until Close, and Shutdown sets stopping_ first
 * so that no thread queues anything afterwards.
 */
#include "console/ConnectionGate.hpp"

#include <algorithm>
#include <cstring>

namespace courio {
namespace {

using Clock = std::chrono::steady_clock;

// Canned answers that Close sends once, without waiting, just before it closes the socket.
const char* const kTimeoutAnswer =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain\r\nContent-Length: 28\r\nConnection: close\r\n\r\n"
    "The request came too slowly\n";
const char* const kTooLargeAnswer =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\nContent-Length: 28\r\n"
    "Connection: close\r\n\r\nThe request header is too large\n";
const char* const kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 20\r\nConnection: close\r\n"
    "Retry-After: 1\r\n\r\nToo many connections\n";

// How much a half-closed connection is drained at most.
constexpr size_t kDrainBytes = 4 * 1024 * 1024;

// Picks the single deadline that applies now. A drain always wins; otherwise a request that has
// begun gets `header` from its first byte, and an idle connection gets `idle` from when it started
// waiting. With the defaults, a first byte at time t must be followed by a complete header by
// t+10s.
Clock::time_point DeadlineOf(const TConnection& c, const TConnectionLimits& limits) {
  if (c.draining) return c.waitingSince + limits.drain;
  if (c.requestSince != Clock::time_point::max()) return c.requestSince + limits.header;
  return c.waitingSince + limits.idle;
}

}  // namespace

// Leading CRLF pairs are skipped first. For example, "\r\n\r\nGET / HTTP/1.1\r\n\r\n" would
// otherwise count as complete at offset 0; after the skip, start is 4 and the search finds the
// real blank line.
bool TConnectionGate::HeaderComplete(const std::string& buffer) {
  size_t start = 0;
  while (start + 1 < buffer.size() && buffer[start] == '\r' && buffer[start + 1] == '\n') start += 2;
  return buffer.find("\r\n\r\n", start) != std::string::npos;
}

TConnectionGate::TConnectionGate(TConnectionLimits limits, Serve serve) : limits_(limits), serve_(std::move(serve)) {
  // The threads start in the body, after limits_ and serve_ are set, because both are read from
  // the new threads at once.
  roomThread_ = std::thread([this] { WaitingRoom(); });
  for (size_t i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { Worker(); });
}

TConnectionGate::~TConnectionGate() { Shutdown(); }

size_t TConnectionGate::OpenConnections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void TConnectionGate::Wake() { wake_.Raise(); }

// The connection is counted in open_ under the same lock that checks stopping_. A socket arriving
// after Shutdown is closed here and never counted.
void TConnectionGate::Admit(TSocketHandle fd, TConnectionInfo info) {
  auto connection = std::make_unique<TConnection>();
  connection->fd = fd;
  connection->info = std::move(info);
  connection->waitingSince = Clock::now();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      CloseSocket(fd);
      return;
    }
    ++open_;
    incoming_.push_back(std::move(connection));
  }
  Wake();
}

void TConnectionGate::Close(TConnectionPtr connection, const char* answer) {
  if (answer) SendSome(connection->fd, answer, std::strlen(answer));
  CloseSocket(connection->fd);
  std::lock_guard lock(mutex_);
  // Every path that ends a connection comes through here, so open_ drops exactly once per
  // connection.
  --open_;
}

void TConnectionGate::Drain(TConnectionPtr connection) {
  ShutdownSending(connection->fd);
  connection->draining = true;
  connection->drained = 0;
  connection->waitingSince = Clock::now();
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      incoming_.push_back(std::move(connection));
    }
  }
  // push_back moves the pointer out, so it is null exactly when the room took the connection. It
  // is still set only when stopping_ blocked the push, and then it is closed here.
  if (connection) {
    Close(std::move(connection));
    return;
  }
  Wake();
}

// Returning keep-alive connections may already hold a complete next request in buffer; these skip
// the room and go straight to ready_.
void TConnectionGate::TakeIncoming(std::vector<TConnectionPtr> incoming) {
  for (auto& connection : incoming) {
    if (!connection->draining && HeaderComplete(connection->buffer)) {
      std::lock_guard lock(mutex_);
      ready_.push_back(std::move(connection));
      readyChanged_.notify_one();
      continue;
    }
    room_.push_back(std::move(connection));
  }
  // Over the limit: the longest waiting make room (idle or typing slowly
  // alike: a new client gets in however the room was filled).
  size_t open;
  {
    std::lock_guard lock(mutex_);
    open = open_;
  }
  // open_ also counts queued and busy connections, but only room connections can be evicted. With
  // maxConnections 256 and open 258, the two longest-waiting room connections are closed, or fewer
  // if the room runs out.
  while (open > limits_.maxConnections && !room_.empty()) {
    auto oldest = std::min_element(room_.begin(), room_.end(), [](const TConnectionPtr& a, const TConnectionPtr& b) {
      return a->waitingSince < b->waitingSince;
    });
    TConnectionPtr connection = std::move(*oldest);
    room_.erase(oldest);
    // Only a client in the middle of a request gets the 503; idle or draining connections are
    // closed silently.
    bool idle = connection->buffer.empty() || connection->draining;
    Close(std::move(connection), idle ? nullptr : kBusyAnswer);
    --open;
  }
}

TConnectionGate::TReceived TConnectionGate::Receive(TConnection& connection) {
  char buf[4096];
  long n = ReceiveSome(connection.fd, buf, sizeof buf);
  // A return of 0 means the peer closed its side; both that and an error end the connection.
  if (n == 0 || n == kSocketError) return TReceived::Closed;
  if (n == kWouldBlock) return TReceived::Waiting;
  if (connection.draining) {
    connection.drained += static_cast<size_t>(n);
    // A draining client that keeps sending is cut off once more than kDrainBytes have been
    // dropped.
    return connection.drained > kDrainBytes ? TReceived::Closed : TReceived::Waiting;
  }
  // The header clock starts at the first byte received, not when the connection arrived.
  if (connection.requestSince == Clock::time_point::max()) connection.requestSince = Clock::now();
  connection.buffer.append(buf, static_cast<size_t>(n));
  if (HeaderComplete(connection.buffer)) return TReceived::Complete;
  return connection.buffer.size() > limits_.maxHeaderBytes ? TReceived::TooLarge : TReceived::Waiting;
}

void TConnectionGate::WaitingRoom() {
  std::vector<TSocketWait> waits;
  std::vector<std::list<TConnectionPtr>::iterator> polled;
  // Each pass takes in queued connections, expires overdue ones, then waits on the room's sockets
  // until the nearest deadline or a signal.
  while (true) {
    std::vector<TConnectionPtr> incoming;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      incoming.swap(incoming_);
    }
    TakeIncoming(std::move(incoming));

    // Time is up for idle connections, slow request headers and drains.
    auto now = Clock::now();
    // The one-hour cap bounds the wait when the room is empty.
    auto next = now + std::chrono::hours(1);
    for (auto it = room_.begin(); it != room_.end();) {
      auto deadline = DeadlineOf(**it, limits_);
      if (now >= deadline) {
        const TConnection& c = **it;
        // A 408 goes only to a connection that had begun a request; idle and draining ones are
        // closed without an answer.
        const char* answer = c.draining || c.requestSince == Clock::time_point::max() ? nullptr : kTimeoutAnswer;
        Close(std::move(*it), answer);
        it = room_.erase(it);
        continue;
      }
      next = std::min(next, deadline);
      ++it;
    }

    // Slots 0 and 1 are the wake and stop signals, so room socket polled[i] sits at waits[i + 2].
    waits.assign({{wake_.Handle()}, {stop_.Handle()}});
    polled.clear();
    for (auto it = room_.begin(); it != room_.end(); ++it) {
      waits.push_back({(*it)->fd});
      polled.push_back(it);
    }
    // The timeout is rounded up, so the wait cannot return just before a deadline and leave
    // nothing due on the next pass.
    if (!WaitSockets(waits, std::chrono::ceil<std::chrono::milliseconds>(next - now))) break;
    if (waits[1].ready) break;
    if (waits[0].ready) wake_.Clear();
    // Erasing from the std::list invalidates only the erased iterator, so the remaining entries in
    // polled stay usable inside this loop.
    for (size_t i = 0; i < polled.size(); ++i) {
      if (!waits[i + 2].ready) continue;
      auto it = polled[i];
      switch (Receive(**it)) {
        case TReceived::Waiting:
          break;
        case TReceived::Complete: {
          std::lock_guard lock(mutex_);
          ready_.push_back(std::move(*it));
          readyChanged_.notify_one();
          room_.erase(it);
          break;
        }
        case TReceived::Closed:
          Close(std::move(*it));
          room_.erase(it);
          break;
        case TReceived::TooLarge:
          Close(std::move(*it), kTooLargeAnswer);
          room_.erase(it);
          break;
      }
    }
  }
  // Connections still in the room when the loop stops are closed by this thread, which owns room_.
  for (auto& connection : room_) Close(std::move(connection));
  room_.clear();
}

void TConnectionGate::Worker() {
  while (true) {
    TConnectionPtr connection;
    {
      std::unique_lock lock(mutex_);
      readyChanged_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
      // On stop a worker leaves even if ready_ is not empty; Shutdown closes whatever remains
      // there.
      if (stopping_) return;
      connection = std::move(ready_.front());
      ready_.pop_front();
    }
    TAfterRequest after = TAfterRequest::Close;
    try {
      after = serve_(*connection);
    } catch (...) {
      after = TAfterRequest::Close;
    }
    if (after == TAfterRequest::DrainAndClose) {
      Drain(std::move(connection));
      continue;
    }
    if (after == TAfterRequest::Keep) {
      connection->waitingSince = Clock::now();
      // If bytes of the next request already arrived, its header clock starts now; otherwise the
      // connection counts as idle.
      connection->requestSince = connection->buffer.empty() ? Clock::time_point::max() : Clock::now();
      {
        std::lock_guard lock(mutex_);
        if (!stopping_) incoming_.push_back(std::move(connection));
      }
      // As in Drain, a pointer that is still set means stopping_ refused it, so it falls through
      // to Close.
      if (!connection) {
        Wake();
        continue;
      }
    }
    Close(std::move(connection));
  }
}

void TConnectionGate::Shutdown() {
  // The join order matters: the room thread closes room_ itself, and only after every thread has
  // finished are incoming_ and ready_ collected, since nothing can be added to them by then.
  std::call_once(shutdownOnce_, [this] {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stop_.Raise();
    readyChanged_.notify_all();
    if (roomThread_.joinable()) roomThread_.join();
    for (auto& worker : workers_)
      if (worker.joinable()) worker.join();
    std::vector<TConnectionPtr> left;
    {
      std::lock_guard lock(mutex_);
      for (auto& c : incoming_) left.push_back(std::move(c));
      for (auto& c : ready_) left.push_back(std::move(c));
      incoming_.clear();
      ready_.clear();
    }
    for (auto& c : left) Close(std::move(c));
  });
}

}  // namespace courio
