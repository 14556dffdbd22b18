#pragma once
// Folder common/status: the live state that the working components report
// (passes, errors, progress, whether the POS and the cloud answer, upload
// answers) and that the console, the watchdog and `CourioSvc status` read.
// May use: common/di, common/util. Dependencies point downward only:
// service -> trackers, uploader, actions, console -> pos, store, cloud -> common.
//
// One board per process, registered in the container as an instance. A
// component that finds none (tools, unit tests) reports nothing.
//
// Thread-safety: every operation may be called from any thread.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/di/intfInterface.hpp"
#include "common/util/DateTime.hpp"
#include "common/util/Json.hpp"

namespace courio {

// A worker (tracker or uploader) as last reported. Times are local time, 0
// when it has not happened yet.
struct TComponentStatus {
  std::string name;
  TDateTime lastPass = 0;     // when the last pass ended
  TDateTime lastSuccess = 0;  // when the last pass without error ended
  std::string lastError;      // the last error line (kept after a success)
  TDateTime lastErrorAt = 0;
  long long errorRepeats = 0;  // how many times that same line came again
  long long passes = 0;
  long long failures = 0;
  TJson progress;  // watermarks, "LastSince", ... as the component keeps them
  double busySeconds = 0;    // how long the running pass has taken; 0 between passes
  double silentSeconds = 0;  // since the worker last showed it is turning
};

// The POS or the cloud.
struct TPeerStatus {
  std::string name;
  int reachable = -1;  // 1 yes, 0 no, -1 not known yet
  TDateTime since = 0;
  std::string lastError;
  TDateTime lastErrorAt = 0;
};

struct TStatusSnapshot {
  TDateTime startedAt = 0;    // the board's creation (the process start)
  long long startedUnix = 0;  // the same, in seconds since 1970 (UTC)
  std::vector<TComponentStatus> components;  // by name
  std::vector<TPeerStatus> peers;            // by name
  std::map<std::string, long long> uploads;  // answer class ("2xx", "4xx", "none", ...) -> count
  // Statements sent to the POS, by the component whose worker thread sent
  // them ("other" for the backend, driver synchronisation and the like).
  std::map<std::string, long long> posStatements;
};

class IStatusBoard : public virtual IInterface {
 public:
  static constexpr TGUID IID = TGUID::Parse("{3F0A61C2-5B7E-4C4B-9E1D-2A8C7B19D6E4}");

  // The worker is turning (called at every turn of its loop, pass or not).
  virtual void Alive(const std::string& component) = 0;
  virtual void PassStarted(const std::string& component) = 0;
  // `error` empty: the pass went well.
  virtual void PassEnded(const std::string& component, const std::string& error, const TJson& progress) = 0;
  // The worker has stopped: it is no longer watched.
  virtual void Retired(const std::string& component) = 0;
  // "POS" or "cloud" answered (or not, with the reason).
  virtual void PeerAnswered(const std::string& peer, bool reachable, const std::string& error) = 0;
  // One upload attempt's answer: an HTTP status, 0 when none came.
  virtual void UploadAnswered(int status) = 0;
  // The calling thread sent a statement to the POS. It counts for the
  // component whose pass last started on this thread, else for "other".
  virtual void PosStatementSent() = 0;

  virtual TStatusSnapshot Snapshot() const = 0;
  // Workers that have not shown they are turning for longer than `limit`.
  virtual std::vector<std::string> StuckWorkers(std::chrono::milliseconds limit) const = 0;
};
using IStatusBoardPtr = std::shared_ptr<IStatusBoard>;

// A snapshot as JSON and back (for the local socket): times as local
// "yyyy-mm-ddThh:nn:ss" texts. Fields missing from the JSON stay at their defaults.
TJson SnapshotToJson(const TStatusSnapshot& snapshot);
TStatusSnapshot SnapshotFromJson(const TJson& json);

}  // namespace courio
