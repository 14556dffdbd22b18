#pragma once
// TStatusBoard: the in-memory status board (see intfStatusBoard.hpp). Worker
// liveness runs on the steady clock, so a wall-clock change never makes a
// worker look stuck.

#include <mutex>
#include <thread>

#include "common/di/intfDI.hpp"
#include "common/status/intfStatusBoard.hpp"

namespace courio {

class TStatusBoard final : public IStatusBoard {
 public:
  TStatusBoard();

  void Alive(const std::string& component) override;
  void PassStarted(const std::string& component) override;
  void PassEnded(const std::string& component, const std::string& error, const TJson& progress) override;
  void Retired(const std::string& component) override;
  void PeerAnswered(const std::string& peer, bool reachable, const std::string& error) override;
  void UploadAnswered(int status) override;
  void PosStatementSent() override;
  TStatusSnapshot Snapshot() const override;
  std::vector<std::string> StuckWorkers(std::chrono::milliseconds limit) const override;

  // "2xx" .. "5xx" for a status, "none" for 0.
  static std::string AnswerClass(int status);

 private:
  using TClock = std::chrono::steady_clock;
  struct TWorker {
    TComponentStatus status;
    TClock::time_point alive{};
    TClock::time_point passStart{};
    bool inPass = false;
    bool watched = true;
  };
  TWorker& Worker(const std::string& name);  // mutex_ held

  const TDateTime startedAt_;
  const long long startedUnix_;
  mutable std::mutex mutex_;
  std::map<std::string, TWorker> workers_;      // guarded by mutex_
  std::map<std::string, TPeerStatus> peers_;    // guarded by mutex_
  std::map<std::string, long long> uploads_;    // guarded by mutex_
  std::map<std::string, long long> posStatements_;  // guarded by mutex_
  std::map<std::thread::id, std::string> passThreads_;  // thread -> component of its last pass; guarded by mutex_
};

// The board registered in the process's container, or null when there is
// none (no container, or nothing registered).
IStatusBoardPtr FindStatusBoard();

void RegisterStatusBoard(IPlinthDI& di);
void UnregisterStatusBoard(IPlinthDI& di);

}  // namespace courio
