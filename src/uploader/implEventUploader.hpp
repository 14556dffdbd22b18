#pragma once
// TCourioEventUploader: the outbound end of the service. A pass sends every
// pending row it can (UploadStatus 0), InvoiceEvent rows then DriverEvent
// rows, oldest first (lowest ID), each as one cloud API call (EventCalls.hpp),
// and records the outcome:
//   - accepted (2xx): UploadStatus 1 and UploadTimestamp;
//   - refused for the row itself (a 4xx other than 401, 403, 408 and 429),
//     an unknown EventType or event data that cannot be read: UploadStatus 2
//     ("rejected", kept for the technician), with an error line;
//   - not delivered: the row stays pending. A 5xx, a 408, or a 404 for a
//     hand-over or status change (the cloud does not have the invoice's order
//     yet) holds only the row's key; no answer at all, 401, 403, 429, 3xx or a
//     503 with Retry-After concern the whole cloud and hold everything.
//
// Order is kept per invoice (InvoiceNum) and per driver (EmpNum), not across
// all rows, and an invoice's order (EventType 1) goes before its other rows
// whenever they were recorded. A row that was not delivered holds back only
// the later rows of its own key, which waits on its own back-off while the
// other keys go on, and a new invoice or driver is tried at once whatever
// another key's back-off (KeySchedule.hpp). A row still refused after 24
// hours of attempts while the cloud took others is marked 2 with an error
// line; when it started failing is kept with the row (FailingSince), so the
// 24 hours survive a restart. A change of an invoice to a collection
// recorded before the invoice's order (it became a delivery again after it)
// is not sent: it is marked 2, superseded, and the cloud keeps the delivery.
//
// An order the cloud may have received without saying so (the request went
// out, then the answer timed out, was cut, or was a 5xx such as a gateway
// time-out; the service stopped or the process died) is "in doubt": the row
// stays pending with UploadTimestamp set to when that attempt ended (set
// before every order's request, so a crash leaves it too). Only an answer
// that proves a refusal settles the doubt. Such an order is not sent again
// blindly: once the attempt is 30 s old (or, after a 503 that says when to
// come back, once that time has come: the cloud has finished with the
// request) the cloud's delivery changes from a
// day before it are read, page after page (OrderLookup.hpp); an order listed
// there is marked 1 without a second request, one not listed is sent again,
// and a lookup that fails is made again after the key's back-off.
//
// Pacing: a pass runs when more than 2 whole seconds have passed since the
// previous one ended, or at once (the worker's next 100 ms turn) when a row
// was recorded or put back in the queue since (TCourioORM::QueueSerial).
// Waits run on the monotonic clock: a wall clock set back or forward never
// stalls a pass, stretches a back-off or ends the 24 hours early.
// Identical repeated error lines are folded.
//
// Threads: Initialise/Finalise/Start/Stop run on the owner's thread; passes
// run on the worker thread only (or, in tests, on the caller's thread while
// the worker is not started). Finalise and the destructor wait for a running
// pass before anything it uses is released.
// Failure: Initialise throws EAssertionFailed when there is no local store;
// every other error is logged and the pass is tried again later.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/log/ErrorFolder.hpp"
#include "common/rest/intfRestClient.hpp"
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
    HeldForRow,   // 408, 5xx, a failed lookup: this row (its key) waits
    HeldForCloud, // no answer, 429, 401, 403, 3xx, 503 with Retry-After: the whole cloud waits
    Settling      // an order in doubt, not yet looked up: its key waits, no failure
  };
  // One pass's bookkeeping.
  struct TPass {
    bool accepted = false;          // the cloud took at least one row
    bool cloudHeld = false;         // ended on an answer for the whole cloud
    bool outage = false;            // ended: several keys refused and nothing taken
    std::set<std::string> heldKeys;  // keys whose row was not delivered this pass
    std::set<std::string> blocked;  // keys whose later rows wait this pass
    std::set<std::string> waiting;  // keys with a later row held back this pass
    std::set<std::string> seen;     // every key with a pending row
    std::set<long long> pendingInvoices;  // every pending InvoiceEvent row
    long long newestInvoice = 0;    // the newest pending rows
    long long newestDriver = 0;
    std::vector<TSQLInvoiceEvent> failingInvoices;  // first rows of failing keys
    std::vector<TSQLDriverEvent> failingDrivers;
    bool Ended() const { return cloudHeld || outage; }
  };

  void LoadSettings();
  // `outageHeld`: only keys whose rows are all newer than the outage hold go.
  void RunPass(TPass& pass, bool outageHeld);
  // Walks one batch query's rows; rows up to `waitUpTo` wait (their keys
  // too). `newest` receives the newest row seen.
  template <class TRow>
  void WalkPending(TPass& pass, const char* batch, long long waitUpTo, std::vector<TRow>& failing, long long& newest);
  template <class TRow>
  void RetryFailing(TPass& pass, std::vector<TRow>& failing);
  template <class TRow>
  TOutcome Handle(TPass& pass, TRow& row);
  TOutcome Send(TSQLInvoiceEvent& row);
  TOutcome Send(TSQLDriverEvent& row);
  // An order in doubt: Sent when the cloud lists it, Settling or held while
  // that cannot be told yet, nothing when it has to be sent again.
  std::optional<TOutcome> LookUpOrder(TSQLInvoiceEvent& row);
  // Whether the invoice's order was recorded after `row`.
  bool OrderRecordedAfter(const TSQLInvoiceEvent& row);
  // Records when an order's attempt ended without a known outcome (0: none).
  void MarkInDoubt(TSQLInvoiceEvent& row, TDateTime when);
  // A call the cloud did not accept: marks the row 2 (Rejected) or logs that
  // it stays pending.
  template <class TRow>
  TOutcome Refused(TRow& row, TOutcome outcome, int status, int retryAfter, const std::string& response);
  // The row stays pending on the key's back-off (true; its FailingSince is
  // kept), or is marked 2 after 24 hours (false).
  template <class TRow>
  bool KeyFailed(TPass& pass, TRow& row, const std::string& key);
  // An API client around the uploader's transport, which is made at the first
  // call and kept, with its connection to the cloud, for every later one.
  std::shared_ptr<ICourioAPI> MakeAPI();
  // When the worker's next turn may run a pass (a recorded row wakes it sooner).
  TMonoTime NextTurnDue() const;
  // Sorts a call that was not accepted.
  static TOutcome Classify(int status, int retryAfter);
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
  std::optional<TMonoTime> lastRun_;  // when the last pass ended; none before the first

  // Worker thread only.
  TErrorFolder errors_;
  TKeySchedule schedule_;
  int lastStatus_ = 0;        // the last held call's HTTP status (0: no answer)
  int retryAfter_ = -1;       // the cloud's Retry-After of the last held call
  std::string heldText_;      // why the last held call waits
  uint64_t seenSerial_ = 0;   // the queue serial the last pass started from
  bool passAgain_ = false;    // rows were left for the next turn
  std::map<long long, TMonoTime> attempts_;  // orders in doubt since this run: when their lookup is due
  IRestClientPtr client_;  // the kept transport; released by Finalise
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
