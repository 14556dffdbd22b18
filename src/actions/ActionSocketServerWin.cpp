#include <windows.h>

#include <algorithm>
#include <list>
#include <stdexcept>
#include <vector>

#include "actions/ActionConnection.hpp"
#include "actions/ActionSocketServer.hpp"
#include "common/log/LogFacility.hpp"
#include "common/util/StopToken.hpp"
#include "common/util/WinSecurity.hpp"
#include "common/util/WinText.hpp"

namespace courio {
namespace {

using TClock = std::chrono::steady_clock;
constexpr DWORD kPipeBuffer = 64 * 1024;
// WaitForMultipleObjects watches at most 64 handles: the stop event, the
// listening instance and one per connection.
constexpr size_t kMaxPipeConnections = MAXIMUM_WAIT_OBJECTS - 2;

std::runtime_error SystemError(const std::string& what, DWORD code) {
  return std::runtime_error(what + ": " + SystemMessage(code));
}

HANDLE NewEvent() {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) throw SystemError("Cannot create an event", GetLastError());
  return event;
}

// One connected pipe instance with its pending read.
struct TPipeConnection {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE readEvent = nullptr;
  HANDLE writeEvent = nullptr;
  OVERLAPPED readOv{};
  bool reading = false;
  std::vector<char> buffer = std::vector<char>(kPipeBuffer);
  TActionConnection frames;
};

void CloseConnection(TPipeConnection& c) {
  if (c.reading) {
    DWORD got = 0;
    CancelIoEx(c.pipe, &c.readOv);
    GetOverlappedResult(c.pipe, &c.readOv, &got, TRUE);
    c.reading = false;
  }
  DisconnectNamedPipe(c.pipe);
  CloseHandle(c.pipe);
  CloseHandle(c.readEvent);
  CloseHandle(c.writeEvent);
}

}  // namespace

struct TActionSocketServer::TPlatform {
  HANDLE owner = nullptr;  // a named mutex held while serving: one server per pipe
  HANDLE stopEvent = nullptr;
  HANDLE connectEvent = nullptr;
  HANDLE listening = INVALID_HANDLE_VALUE;  // the instance waiting for the next client
  OVERLAPPED connectOv{};
  bool connectPending = false;
  bool connectedAtOnce = false;  // the client came before the wait began

  // A new instance of the pipe, readable by the private rule only, local
  // clients only. The first is made exclusively: a name already served
  // fails it.
  HANDLE NewInstance(const std::string& path, bool first) {
    TPrivateSecurity security;
    DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    DWORD mode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    return CreateNamedPipeW(Widen(path).c_str(), open, mode, PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0,
                            security.Attributes());
  }

  // Starts waiting for a client on the listening instance.
  void Listen() {
    connectOv = OVERLAPPED{};
    connectOv.hEvent = connectEvent;
    ResetEvent(connectEvent);
    connectPending = true;
    connectedAtOnce = false;
    if (ConnectNamedPipe(listening, &connectOv)) return;
    DWORD err = GetLastError();
    if (err == ERROR_IO_PENDING) return;
    // Done without a wait: the client came first, or a failure (a client that
    // came and went) that the serving loop drops.
    connectPending = false;
    connectedAtOnce = err == ERROR_PIPE_CONNECTED;
    SetEvent(connectEvent);
  }
};

std::string ActionEndpointPath(const std::string& /*homeFolder*/) { return "\\\\.\\pipe\\mORMot_CourioSvc"; }

TActionSocketServer::TActionSocketServer(std::string path, TDispatch dispatch, TActionSocketOptions options)
    : path_(std::move(path)), dispatch_(std::move(dispatch)), options_(options), platform_(new TPlatform) {}

TActionSocketServer::~TActionSocketServer() { Stop(); }

bool TActionSocketServer::Start() {
  if (thread_.joinable()) return true;
  // One server per pipe, whichever session it runs in. The first instance is
  // also made exclusively, but not every implementation of the flag refuses.
  std::string ownerName = "Global\\CourioSvc.pipe." + path_.substr(path_.find_last_of('\\') + 1);
  platform_->owner = CreateMutexW(nullptr, FALSE, Widen(ownerName).c_str());
  if (!platform_->owner) throw SystemError("Cannot create " + ownerName, GetLastError());
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseAll();
    return false;  // served by another server
  }
  HANDLE first = platform_->NewInstance(path_, true);
  if (first == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    CloseAll();
    if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY) return false;  // served by another process
    throw SystemError("Cannot create the pipe " + path_, err);
  }
  platform_->listening = first;
  try {
    platform_->stopEvent = NewEvent();
    platform_->connectEvent = NewEvent();
    platform_->Listen();
    stopSource_ = std::stop_source();
    thread_ = std::thread([this] {
      TStopTokenScope stopScope(stopSource_.get_token());
      Serve();
    });
  } catch (...) {
    CloseAll();
    throw;
  }
  return true;
}

void TActionSocketServer::Stop() {
  if (thread_.joinable()) {
    stopSource_.request_stop();  // abandons a cloud request the current call waits for
    SetEvent(platform_->stopEvent);
    thread_.join();
  }
  CloseAll();
}

void TActionSocketServer::CloseAll() {
  TPlatform& p = *platform_;
  if (p.listening != INVALID_HANDLE_VALUE) {
    if (p.connectPending) {
      DWORD ignored = 0;
      CancelIoEx(p.listening, &p.connectOv);
      GetOverlappedResult(p.listening, &p.connectOv, &ignored, TRUE);
      p.connectPending = false;
    }
    CloseHandle(p.listening);
    p.listening = INVALID_HANDLE_VALUE;
  }
  for (HANDLE* h : {&p.stopEvent, &p.connectEvent, &p.owner})
    if (*h) {
      CloseHandle(*h);
      *h = nullptr;
    }
}

void TActionSocketServer::Serve() {
  TPlatform& p = *platform_;
  std::list<TPipeConnection> connections;
  size_t maxConnections = std::min(options_.maxConnections, kMaxPipeConnections);

  // Sends what is pending, waiting at most the frame limit for a client
  // that does not read; a stop ends the wait.
  auto send = [&](TPipeConnection& c) {
    while (!c.frames.Pending().empty()) {
      const std::string& pending = c.frames.Pending();
      OVERLAPPED ov{};
      ov.hEvent = c.writeEvent;
      DWORD written = 0;
      if (!WriteFile(c.pipe, pending.data(), static_cast<DWORD>(pending.size()), nullptr, &ov) &&
          GetLastError() != ERROR_IO_PENDING) {
        c.frames.Sent(pending.size());
        c.frames.ClientDone();
        return;
      }
      HANDLE waits[] = {c.writeEvent, p.stopEvent};
      DWORD ms = static_cast<DWORD>(options_.frameTimeout.count());
      if (WaitForMultipleObjects(2, waits, FALSE, ms) != WAIT_OBJECT_0) CancelIoEx(c.pipe, &ov);
      if (!GetOverlappedResult(c.pipe, &ov, &written, TRUE) || written == 0) {
        c.frames.Sent(pending.size());
        c.frames.ClientDone();
        return;
      }
      c.frames.Sent(written);
    }
  };

  // Takes in what has arrived (answering every complete request in order),
  // sends the answers and leaves one read pending.
  auto pump = [&](TPipeConnection& c) {
    while (!c.frames.IsClientDone()) {
      if (!c.reading) {
        c.readOv = OVERLAPPED{};
        c.readOv.hEvent = c.readEvent;
        if (!ReadFile(c.pipe, c.buffer.data(), static_cast<DWORD>(c.buffer.size()), nullptr, &c.readOv) &&
            GetLastError() != ERROR_IO_PENDING && GetLastError() != ERROR_MORE_DATA) {
          c.frames.ClientDone();
          break;
        }
        c.reading = true;
      }
      DWORD got = 0;
      if (GetOverlappedResult(c.pipe, &c.readOv, &got, FALSE)) {
        c.reading = false;
        if (got == 0) continue;  // an empty message
        c.frames.Received(c.buffer.data(), got, dispatch_);
      } else {
        DWORD err = GetLastError();
        if (err == ERROR_IO_INCOMPLETE) break;  // nothing more yet
        c.reading = false;
        if (err == ERROR_MORE_DATA)  // part of a longer message
          c.frames.Received(c.buffer.data(), got, dispatch_);
        else
          c.frames.ClientDone();  // the client went
      }
      send(c);
    }
    send(c);
  };

  while (true) {
    std::vector<HANDLE> waits{p.stopEvent};
    bool accepting = p.listening != INVALID_HANDLE_VALUE && connections.size() < maxConnections;
    if (accepting) waits.push_back(p.connectEvent);
    TClock::time_point next = TClock::time_point::max();
    for (auto& c : connections) {
      if (c.reading) waits.push_back(c.readEvent);
      next = std::min(next, c.frames.Deadline(options_));
    }
    DWORD timeoutMs = INFINITE;
    if (next != TClock::time_point::max())
      timeoutMs = static_cast<DWORD>(std::clamp<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(next - TClock::now()).count() + 1, 0,
          60 * 60 * 1000));
    DWORD r = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, timeoutMs);
    if (r == WAIT_FAILED) {
      Log(TLogLevel::Error, "[TActionSocketServer.Serve] Error : %", {SystemMessage(GetLastError())});
      break;
    }
    if (WaitForSingleObject(p.stopEvent, 0) == WAIT_OBJECT_0) break;

    if (accepting && WaitForSingleObject(p.connectEvent, 0) == WAIT_OBJECT_0) {
      DWORD ignored = 0;
      bool connected = p.connectedAtOnce ||
                       (p.connectPending && GetOverlappedResult(p.listening, &p.connectOv, &ignored, FALSE));
      p.connectPending = false;
      HANDLE pipe = p.listening;
      p.listening = p.NewInstance(path_, false);
      if (p.listening == INVALID_HANDLE_VALUE)
        Log(TLogLevel::Error, "[TActionSocketServer.Serve] Error : %", {SystemMessage(GetLastError())});
      else
        p.Listen();
      if (connected) {
        connections.emplace_back();
        TPipeConnection& c = connections.back();
        c.pipe = pipe;
        c.readEvent = NewEvent();
        c.writeEvent = NewEvent();
        pump(c);
      } else {
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
      }
    }

    for (auto& c : connections)
      if (c.reading && WaitForSingleObject(c.readEvent, 0) == WAIT_OBJECT_0) pump(c);

    // Close what is finished (client gone, nothing left to send) or overdue.
    TClock::time_point now = TClock::now();
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->frames.Finished() || now >= it->frames.Deadline(options_)) {
        CloseConnection(*it);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : connections) CloseConnection(c);
}

}  // namespace courio
