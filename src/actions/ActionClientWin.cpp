/*
 * Does the same one-request exchange over a message-mode named pipe, using overlapped I/O so each
 * transfer can be abandoned at one overall deadline. Opening retries while every pipe instance is
 * busy. THandle closes the pipe and the event on every path. Complete turns each started write or
 * read into success, failure, or WAIT_TIMEOUT left in GetLastError.
 */
#include <windows.h>

#include <stdexcept>
#include <vector>

#include "actions/ActionClient.hpp"
#include "common/util/WinText.hpp"

namespace courio {
namespace {

class THandle {
 public:
  explicit THandle(HANDLE h) : h_(h) {}
  ~THandle() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

std::runtime_error Failure(const std::string& what) {
  return std::runtime_error(what + ": " + SystemMessage(GetLastError()));
}

using TClock = std::chrono::steady_clock;

// Milliseconds until the deadline, or 0 once it has passed; it serves both as a wait bound and as
// the test for time being up.
DWORD MsLeft(TClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(left);
}

// One overlapped transfer, waited for until the deadline (then cancelled).
// Returns the bytes moved; false when it failed, with the error left in
// GetLastError (ERROR_MORE_DATA counts as done: part of a longer message).
bool Complete(HANDLE pipe, BOOL started, OVERLAPPED& ov, TClock::time_point deadline, DWORD& moved) {
  // On an overlapped handle a FALSE start with ERROR_IO_PENDING means the transfer is running, and
  // ERROR_MORE_DATA means a read got part of a longer message; any other error failed at once.
  if (!started && GetLastError() != ERROR_IO_PENDING && GetLastError() != ERROR_MORE_DATA) return false;
  if (WaitForSingleObject(ov.hEvent, MsLeft(deadline)) != WAIT_OBJECT_0) {
    // After cancelling, the blocking GetOverlappedResult waits for the transfer to really end, so
    // ov and the buffer are no longer in use; the error is then set to WAIT_TIMEOUT so the caller
    // can tell a timeout from a broken pipe.
    CancelIoEx(pipe, &ov);
    GetOverlappedResult(pipe, &ov, &moved, TRUE);
    SetLastError(WAIT_TIMEOUT);
    return false;
  }
  if (GetOverlappedResult(pipe, &ov, &moved, FALSE)) return true;
  return GetLastError() == ERROR_MORE_DATA;
}

}  // namespace

TActionAnswer CallActionSocket(const std::string& socketPath, const TActionRequest& request,
                               std::chrono::milliseconds timeout) {
  auto deadline = TClock::now() + timeout;
  std::wstring name = Widen(socketPath);
  HANDLE opened = INVALID_HANDLE_VALUE;
  while (true) {
    opened = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                         nullptr);
    if (opened != INVALID_HANDLE_VALUE) break;
    // Every instance busy: wait for one, within the time given.
    if (GetLastError() != ERROR_PIPE_BUSY || MsLeft(deadline) == 0) throw Failure("No service answers on " + socketPath);
    // Waits at most one second per round so the deadline is rechecked; a timeout here is no error,
    // because the next CreateFileW decides.
    WaitNamedPipeW(name.c_str(), std::min<DWORD>(MsLeft(deadline), 1000));
  }
  THandle pipe(opened);
  // In message read mode a message longer than the chunk comes back in pieces with
  // ERROR_MORE_DATA, and Complete accepts each piece.
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) throw Failure("Cannot use " + socketPath);
  THandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.get()) throw Failure("Cannot create an event");

  std::string frame = EncodeRequest(request);
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  DWORD moved = 0;
  BOOL started = WriteFile(pipe.get(), frame.data(), static_cast<DWORD>(frame.size()), nullptr, &ov);
  // A short write counts as failure, because the request must go out as one whole message.
  if (!Complete(pipe.get(), started, ov, deadline, moved) || moved != frame.size())
    throw Failure("Cannot send the request");

  std::string in;
  std::vector<char> chunk(16 * 1024);
  while (true) {
    TActionAnswer answer;
    size_t used = 0;
    TFrameResult r = DecodeAnswer(in, answer, used);
    if (r == TFrameResult::Complete) return answer;
    if (r == TFrameResult::Malformed) throw std::runtime_error("The service's answer is not a valid frame");
    ov = OVERLAPPED{};
    ov.hEvent = event.get();
    moved = 0;
    started = ReadFile(pipe.get(), chunk.data(), static_cast<DWORD>(chunk.size()), nullptr, &ov);
    if (!Complete(pipe.get(), started, ov, deadline, moved)) {
      DWORD err = GetLastError();
      if (err == WAIT_TIMEOUT)
        throw std::runtime_error("No answer within " + std::to_string(timeout.count() / 1000) + " s");
      if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED)
        throw std::runtime_error("The service closed the connection before answering");
      throw Failure("Cannot read the answer");
    }
    // moved is the size of this piece only; decoding at the top of the loop decides whether more
    // pieces are needed.
    in.append(chunk.data(), moved);
  }
}

}  // namespace courio
