#pragma once
// What every tracker shares: the worker thread, the settings row (read once,
// then kept in memory and written back whole), its own POS connection, the
// shared local store, and the pass with its minimum gap.
//
// A pass runs when more than the minimum gap (whole seconds) has passed since
// "LastCheck": at the first pass of a run by the stored time (absolute
// difference), afterwards on the monotonic clock, so setting the wall clock
// back or forward neither stalls nor hurries the passes. A pass that fails
// is retried with a back-off growing from 100 ms to the minimum gap, and
// identical error lines are folded (at most one a minute, with a repeat count).
// Between passes the worker sleeps until the next one is due (or Stop).
//
// Threads: Initialise/Finalise/Start/Stop run on the backend's thread; passes
// run on the worker only. Finalise waits for a running pass before it
// releases the POS connection and the store. A concrete tracker's destructor
// calls thread_.StopAndWait() first, so no pass runs on a half-destroyed
// object.

#include <chrono>
#include <optional>
#include <string>

#include "common/log/ErrorFolder.hpp"
#include "common/util/Json.hpp"
#include "common/thread/PlinthThread.hpp"
#include "common/posdb/intfDBManager.hpp"
#include "common/status/intfStatusBoard.hpp"
#include "store/intfCourioDataStore.hpp"
#include "trackers/intfCourioEventTracker.hpp"

namespace courio {

struct TTrackerTraits {
  std::string name;          // registration name and settings row Name
  std::string className;     // for log lines, e.g. "TCourioEventTrackerNewInvoice"
  std::string where;         // condition selecting the settings row
  int minimumGapSeconds;     // 10, or 15 for the transition trackers
  bool lastCheckAfterFailure;
};

class TCourioEventTracker : public ICourioEventTracker {
 public:
  ~TCourioEventTracker() override;
  void Initialise() override;
  void Finalise() override;
  void Start() override;
  void Stop() override;

  // One pass (the worker's task); public so tests can drive passes directly.
  void ThreadTask();
  const TSQLSettings& Settings() const { return settings_; }

 protected:
  explicit TCourioEventTracker(TTrackerTraits traits);

  // The Value of a new settings row.
  virtual TJson NewRowValue(TDateTime now) = 0;
  // Reads or creates the settings row; trackers extend it (seeding, shared rows).
  virtual void LoadSettings();
  // Steps after the common ones of Initialise.
  virtual void InitialiseTracker() {}
  // The detection of one pass. Errors are thrown. Returns false when the pass
  // did nothing and must not count as done (no "LastCheck"), e.g. a cloud call
  // that gave no answer; it is then retried with the back-off.
  virtual bool Detect() = 0;
  // Whether "LastCheck" is written after a failed pass; the remote trackers
  // answer per pass (true once the answer was fetched).
  virtual bool LastCheckAfterFailure() { return traits_.lastCheckAfterFailure; }

  // "[<class>.<method>] <text>" at information level.
  void LogInfo(const std::string& method, const std::string& text) const;
  void LogError(const std::string& method, const std::string& message) const;
  std::string Prefix(const std::string& method) const { return "[" + traits_.className + "." + method + "] "; }
  void SaveSettings();
  // Where a tracker that walks a POS table by time starts reading: this far
  // behind its watermark, so rows written later than they are stamped (a
  // cloud change written back with the cloud's time, a till whose clock lags,
  // the hour repeated when summer time ends) are still read; but never before
  // "WatchedFrom", the time from which a new settings row reports.
  static constexpr double kLookBackMinutes = 70;
  TDateTime WindowStart(TDateTime watermark) const;
  // Reads a shared row ("Store", "WebService", "Account"); false when missing.
  bool ReadSharedRow(const std::string& where, TJson& value);
  // Records an event unless one matches `existingCondition` (atomic in the
  // store). Returns true when it was inserted; `existing` receives the match.
  bool RecordEvent(TSQLRecord& event, const std::string& existingCondition, std::initializer_list<TFmtArg> args,
                   TSQLRecord* existing = nullptr);

  const TTrackerTraits traits_;
  TPlinthTaskThread thread_;
  TSQLSettings settings_;
  bool settingsRowIsNew_ = false;  // LoadSettings created the row (first start on this store)
  IDBManagerPtr db_;
  ICourioDataStorePtr store_;

 private:
  // The longest sleep between two turns of the worker.
  static constexpr std::chrono::milliseconds kLongestSleep{60000};
  // When the worker's next turn may run a pass.
  TMonoTime NextTurnDue() const;

  IStatusBoardPtr board_;  // null when the process keeps none
  TErrorFolder errors_;
  TRetryBackoff backoff_;
  std::optional<TMonoTime> checkedAt_;  // when this run last wrote "LastCheck"
};

}  // namespace courio
