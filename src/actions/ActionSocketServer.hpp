#pragma once
// TActionSocketServer: serves request frames (ActionFrames.hpp) on the
// platform's local endpoint.
//
// POSIX (ActionSocketServerPosix.cpp): a Unix domain socket.
// - The socket file is created with mode 0600 (only the service's user can
//   connect) and appears under its name at once, fully set up.
// - One process per socket: a lock file "<path>.lock" is held while serving,
//   so a second server on the same path finds it served and serves nothing.
//   A socket file left behind by a crashed process is replaced.
// Windows (ActionSocketServerWin.cpp): a message-mode named pipe.
// - Its ACL lets only SYSTEM, the administrators and the service's own account
//   connect; remote clients are refused.
// - One process per pipe: the first instance is created exclusively, so a
//   second server finds the name taken and serves nothing.
// Both:
// - One thread serves every connection, so calls run one at a time, in the
//   order their requests arrived. A connection carries any number of
//   requests; it is closed after `idleTimeout` without a request, when a
//   started frame is not complete within `frameTimeout`, on a malformed
//   frame, and when the client goes.
//
// Thread-safety: Start and Stop from one owner thread. Stop interrupts the
// wait at once and returns after the call in progress (if any) has ended; a
// cloud request that call is waiting for is abandoned (the serving thread's
// stop token, StopToken.hpp).
// Failure: Start raises for system errors (path too long, bind refused).

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "actions/ActionFrames.hpp"

namespace courio {

struct TActionSocketOptions {
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(30);
  std::chrono::milliseconds frameTimeout = std::chrono::seconds(30);
  size_t maxConnections = 64;  // more clients wait in the listen queue
};

class TActionSocketServer {
 public:
  using TDispatch = std::function<TActionAnswer(const TActionRequest&)>;

  TActionSocketServer(std::string path, TDispatch dispatch, TActionSocketOptions options = {});
  ~TActionSocketServer();
  TActionSocketServer(const TActionSocketServer&) = delete;
  TActionSocketServer& operator=(const TActionSocketServer&) = delete;

  // True when serving; false when another server holds the path.
  bool Start();
  // Ends serving, closes every connection and removes the socket file.
  void Stop();

  const std::string& Path() const { return path_; }

 private:
  struct TPlatform;  // the platform's handles, defined beside each implementation

  void Serve();
  void CloseAll();

  std::string path_;
  TDispatch dispatch_;
  TActionSocketOptions options_;
  std::unique_ptr<TPlatform> platform_;
  std::stop_source stopSource_;  // the serving thread's stop token; renewed by Start
  std::thread thread_;
};

// The endpoint of the service of `homeFolder`: "<home>CourioSvc.sock" on
// POSIX, the pipe "\\.\pipe\mORMot_CourioSvc" on Windows.
std::string ActionEndpointPath(const std::string& homeFolder);

}  // namespace courio
