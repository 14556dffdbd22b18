#pragma once
// The console's connections between requests. An HTTP server that gives each
// connection a request thread lets a stranger starve it: a few hundred idle
// or slowly-typed connections hold every thread while real requests queue
// behind them. The gate keeps every connection that has no complete request
// header yet in one waiting room, watched by a single thread with poll():
//   - a connection waits there for free: idle ones are closed after
//     `idle`, and when the gate is full the one that has waited longest
//     makes room for a new one;
//   - a request header must be complete `header` after its first byte and
//     within `maxHeaderBytes`, or it is answered 408/431 and closed;
//   - only a connection whose request header is complete goes to one of the
//     `workers` request threads; after the answer it comes back to wait for
//     the next request.
// What a request thread does with a connection is the caller's (`Serve`).
//
// Threads: Admit is called from the accepting thread; Serve runs on the
// worker threads; Shutdown (or the destructor) closes every connection and
// joins every thread. Sockets are closed by the gate only.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/ConsolePlatform.hpp"

namespace courio {

struct TConnectionLimits {
  size_t maxConnections = 256;
  size_t workers = 32;
  size_t maxHeaderBytes = 32 * 1024;
  size_t maxBodyBytes = 1024 * 1024;
  std::chrono::milliseconds idle{5000};    // between requests
  std::chrono::milliseconds header{10000};  // from a request's first byte to its blank line
  std::chrono::milliseconds body{10000};    // from the blank line to the body's last byte
  std::chrono::milliseconds write{30000};   // for one answer
  // An answered connection whose client may still be sending is read and
  // dropped this long, so the answer reaches the client before the close.
  std::chrono::milliseconds drain{2000};
};

struct TConnection {
  TSocketHandle fd = -1;
  TConnectionInfo info;
  // Bytes received and not yet handled: the start of the next request.
  std::string buffer;
  std::chrono::steady_clock::time_point waitingSince;
  // The first byte of the request being received; max() while idle.
  std::chrono::steady_clock::time_point requestSince = std::chrono::steady_clock::time_point::max();
  // Answered and half-closed: what the client still sends is read and
  // dropped for a moment, so the answer reaches it before the socket closes.
  bool draining = false;
  size_t drained = 0;
};

// What becomes of a connection after a request.
enum class TAfterRequest {
  Keep,            // wait for the next request
  Close,           // close now
  DrainAndClose,   // the answer says why; read and drop what the client still sends, then close
};

class TConnectionGate {
 public:
  // Handles one request whose header is in connection.buffer.
  using Serve = std::function<TAfterRequest(TConnection& connection)>;

  TConnectionGate(TConnectionLimits limits, Serve serve);
  ~TConnectionGate();
  TConnectionGate(const TConnectionGate&) = delete;
  TConnectionGate& operator=(const TConnectionGate&) = delete;

  // Takes an accepted socket. Never blocks.
  void Admit(TSocketHandle fd, TConnectionInfo info);
  // Closes every connection, wakes every wait and joins every thread.
  // Idempotent.
  void Shutdown();

  // A handle that becomes readable (and stays so) at Shutdown: request
  // threads add it to their waits.
  TSocketHandle StopFd() const { return stop_.Handle(); }
  const TConnectionLimits& Limits() const { return limits_; }
  // Connections open right now (waiting, queued or being served).
  size_t OpenConnections() const;

  // True when `buffer` holds a whole request header (up to its blank line),
  // after any blank lines before the request line.
  static bool HeaderComplete(const std::string& buffer);

 private:
  using TConnectionPtr = std::unique_ptr<TConnection>;

  void WaitingRoom();
  void Worker();
  // Takes new and returning connections into the room; makes space by
  // closing the longest-waiting one when full. Room thread only.
  void TakeIncoming(std::vector<TConnectionPtr> incoming);
  enum class TReceived { Waiting, Complete, Closed, TooLarge };
  // Reads what arrived on a waiting connection. Room thread only.
  TReceived Receive(TConnection& connection);
  // Sends `answer` (when given) without waiting and closes the socket.
  void Close(TConnectionPtr connection, const char* answer = nullptr);
  // Half-closes and hands the connection to the room to drain. Any thread.
  void Drain(TConnectionPtr connection);
  void Wake();

  const TConnectionLimits limits_;
  const Serve serve_;
  TWakeSignal wake_;  // new or returning connections
  TWakeSignal stop_;  // raised once, at Shutdown

  mutable std::mutex mutex_;
  std::condition_variable readyChanged_;
  bool stopping_ = false;                 // guarded by mutex_
  std::vector<TConnectionPtr> incoming_;  // guarded by mutex_
  std::deque<TConnectionPtr> ready_;      // guarded by mutex_
  size_t open_ = 0;                       // guarded by mutex_

  std::list<TConnectionPtr> room_;  // the room thread's own, oldest first

  std::thread roomThread_;
  std::vector<std::thread> workers_;
  std::once_flag shutdownOnce_;
};

}  // namespace courio
