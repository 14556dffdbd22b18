#pragma once
// TCourioEventUploader: the outbound end of the service. A pass sends every
// pending row it can (UploadStatus 0), InvoiceEvent rows then DriverEvent
// rows, oldest first (lowest ID), each as one cloud API call, and records the
// outcome:
//   - accepted (2xx): UploadStatus 1 and UploadTimestamp;
//   - refused for the row itself (a 4xx other than 401, 403, 408 and 429),
//     an unknown EventType or event data that cannot be read: UploadStatus 2
//     ("rejected", kept for the technician), with an error line;
//   - not delivered: the row stays pending and the pass ends. A 404 for a
//     hand-over or status change counts as not delivered: the cloud does not
//     have the invoice's order yet.
//
// An order the cloud may have received without its answer reaching us (the
// request went out, then the answer timed out, the connection broke, the
// service stopped or the process died) is "in doubt": the row stays pending
// with UploadTimestamp set to when that attempt ended (set before every
// order's request, so a crash leaves it too). Such an order is not sent
// again blindly: once the attempt is 30 s old, so the cloud has finished any
// request it was still working on, the cloud's delivery changes are asked for
// it, and an order listed there is marked 1 without a second request.
//
// Order is kept per invoice (InvoiceNum) and per driver (EmpNum), not across
// all rows, and an invoice's order (EventType 1) goes before its other rows
// whenever they were recorded: a row that was not delivered holds back only
// the later rows of its own key. A key whose row failed is a "failing key": while the cloud
// takes other rows it is retried after them, on its own back-off (3 s
// doubling to 5 min, or the cloud's Retry-After), and a row still refused
// after 24 hours of such attempts is marked 2 with an error line. Failures
// while the cloud takes nothing at all (an outage) do not count towards that.
//
// Pacing: a pass runs when more than 2 whole seconds have passed since the
// previous one ended, or at once (the worker's next 100 ms turn) when a row
// was recorded or put back in the queue since (TCourioORM::QueueSerial). A
// pass that ended on a failure with nothing accepted (other than a failing
// key's retry), or on an answer that concerns the whole cloud (429, 401, 403,
// 3xx), backs the whole uploader off: 3 s doubling to 5 min, or the cloud's Retry-After (capped at 5 min).
// During that wait no pass runs, also when new rows arrive.
// Identical repeated error lines are folded.
//
// Threads: Initialise/Finalise/Start/Stop run on the owner's thread; passes
// run on the worker thread only (or, in tests, on the caller's thread while
// the worker is not started). Finalise and the destructor wait for a running
// pass before anything it uses is released.
// Failure: Initialise throws EAssertionFailed when there is no local store;
// every other error is logged and the pass is tried again later.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/log/ErrorFolder.hpp"
#include "common/status/intfStatusBoard.hpp"
#include "common/thread/PlinthThread.hpp"
#include "common/di/intfDI.hpp"
#include "store/intfCourioDataStore.hpp"
#include "uploader/KeySchedule.hpp"
#include "uploader/intfCourioEventUploader.hpp"

namespace courio {

class ICourioAPI;

class TCourioEventUploader final : public ICourioEventUploader {
 public:
  // UploadStatus values of InvoiceEvent and DriverEvent rows.
  static constexpr int kPending = 0;
  static constexpr int kSent = 1;
  static constexpr int kRejected = 2;

  TCourioEventUploader();
  ~TCourioEventUploader() override;

  void Initialise() override;
  void Finalise() override;
  void Start() override;
  void Stop() override;

  // One pass (the worker's task); public so tests can drive passes directly.
  void ThreadTask();

  // The uploader's own settings row as read or created by Initialise.
  const TSQLSettings& UploaderRow() const { return uploaderRow_; }

 private:
  // What became of one row's call.
  enum class TOutcome {
    Sent,
    Rejected,
    HeldForRow,   // no answer, 408 or 5xx: this row (its key) waits
    HeldForCloud, // 429, 401, 403 or 3xx: the whole cloud waits
    Settling      // an order in doubt, not yet looked up: its key waits, no failure
  };
  // One pass's bookkeeping.
  struct TPass {
    bool accepted = false;      // the cloud took at least one row
    bool rowHeld = false;       // ended on a row that was not delivered
    bool poisonHeld = false;    // ... of a key refused while the cloud took others
    bool cloudHeld = false;     // ended on an answer for the whole cloud
    std::set<std::string> blocked;  // keys whose later rows wait this pass
    std::set<std::string> waiting;  // keys with a later row held back this pass
    std::set<std::string> seen;     // every key with a pending row
    std::vector<TSQLInvoiceEvent> failingInvoices;  // first rows of failing keys
    std::vector<TSQLDriverEvent> failingDrivers;
    bool Ended() const { return rowHeld || cloudHeld; }
  };

  void LoadSettings();
  void RunPass(TPass& pass);
  template <class TRow>
  void WalkPending(TPass& pass, const char* batch, std::vector<TRow>& failing);
  template <class TRow>
  void RetryFailing(TPass& pass, std::vector<TRow>& failing);
  template <class TRow>
  TOutcome Handle(TPass& pass, TRow& row);
  TOutcome Send(TSQLInvoiceEvent& row);
  TOutcome Send(TSQLDriverEvent& row);
  // An order in doubt: Sent when the cloud lists it, Settling or HeldForRow
  // while that cannot be told yet, nothing when it has to be sent again.
  std::optional<TOutcome> LookUpOrder(TSQLInvoiceEvent& row);
  // Records when an order's attempt ended without a known outcome (0: none).
  void MarkInDoubt(TSQLInvoiceEvent& row, TDateTime when);
  // A call the cloud did not accept: marks the row 2 (Rejected) or logs that
  // it stays pending.
  template <class TRow>
  TOutcome Refused(TRow& row, TOutcome outcome, int status, int retryAfter, const std::string& response);
  // The row stays pending on the key's back-off (true), or is marked 2 after
  // 24 hours (false).
  template <class TRow>
  bool KeyFailed(TPass& pass, TRow& row, const std::string& key);
  // A transport configured from the settings and an API client around it.
  std::shared_ptr<ICourioAPI> MakeAPI() const;
  // Sorts a call that was not accepted.
  static TOutcome Classify(int status);
  // Logs (folded) that `what` stays pending and keeps the cloud's Retry-After.
  void Hold(const std::string& what, int status, int retryAfter);

  TPlinthTaskThread thread_;
  ICourioDataStorePtr store_;
  IStatusBoardPtr board_;  // null when the process keeps none
  std::string url_;
  std::string user_;
  std::string password_;
  int32_t storeId_ = 0;
  TSQLSettings uploaderRow_;
  TDateTime lastRun_ = 0;  // when the last pass ended

  // Worker thread only.
  TErrorFolder errors_;
  TKeySchedule schedule_;
  int lastStatus_ = 0;        // the last held call's HTTP status (0: no answer)
  int retryAfter_ = -1;       // the cloud's Retry-After of the last held call
  std::string heldText_;      // why the last held call waits
  uint64_t seenSerial_ = 0;   // the queue serial the last pass started from
  bool passAgain_ = false;    // rows were left for the next turn
};

class TCourioEventUploaderFactory final : public IPlinthInterfaceFactory {
 public:
  // Every call makes a new uploader.
  void CreateInstance(IInterfacePtr& instance) override;
};

// Adds / removes the uploader's factory (by interface id, no name).
void RegisterCourioEventUploader(IPlinthDI& di);
void UnregisterCourioEventUploader(IPlinthDI& di);

}  // namespace courio
