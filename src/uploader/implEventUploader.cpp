#include "uploader/implEventUploader.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>

#include "cloud/intfCourioAPI.hpp"
#include "common/util/Errors.hpp"
#include "common/util/Json.hpp"
#include "common/util/StrUtils.hpp"
#include "common/log/LogFacility.hpp"
#include "common/log/intfLogManager.hpp"
#include "common/rest/intfRestClient.hpp"
#include "common/status/StatusBoard.hpp"
#include "store/UploadRejections.hpp"
#include "uploader/EventCalls.hpp"
#include "uploader/OrderLookup.hpp"

namespace courio {
namespace {

// Pending rows oldest first, so each invoice's and driver's events go out in
// the order they were recorded; read in batches, never all at once.
const char* const kPendingBatch = "UploadStatus = 0 AND ID > ? ORDER BY ID LIMIT 200";
// Orders go before everything else: a hand-over or a status change means
// nothing to the cloud until it has the invoice's order, and a hand-over can
// be recorded before the order is.
const char* const kPendingOrders = "UploadStatus = 0 AND EventType = 1 AND ID > ? ORDER BY ID LIMIT 200";
const char* const kPendingOthers = "UploadStatus = 0 AND EventType <> 1 AND ID > ? ORDER BY ID LIMIT 200";
const char* const kTask = "[TCourioEventUploader.ThreadTask] ";

constexpr int kGapSeconds = 2;  // a pass needs more whole seconds than this
// An order in doubt is looked up once its attempt is this old, so that the
// cloud has finished a request it was still working on.
constexpr long long kSettleMs = 30 * 1000;
// The lookup asks for changes from this long before the attempt: a cloud
// whose clock runs a day behind the shop's still lists the order.
constexpr TDateTime kLookBack = 25.0 / 24;
// Rows of this many keys refused in a pass in which the cloud took nothing
// look like an outage, not like bad rows: the uploader holds.
constexpr int kOutageKeys = 3;

// A rejected row keeps its reason beside it for the status page.
template <class TRow>
void MarkRow(ICourioDataStore& store, TRow& row, int status, const std::string& reason = "") {
  row.UploadStatus = status;
  row.UploadTimestamp = Now();
  if (!store.GetORM().Update(row))
    Log(TLogLevel::Warning, std::string(kTask) + "% % no longer exists", {row.TableName(), row.ID});
  else if (status == TCourioEventUploader::kRejected)
    RecordRejection(store.GetDatabase(), row.TableName(), row.ID, reason);
}

// What a refusal says, for the technician: the status and the start of the answer.
std::string RefusalReason(int status, const std::string& response) {
  std::string reason = "the cloud answered " + std::to_string(status);
  if (!response.empty()) reason += ": " + response.substr(0, 300);
  return reason;
}

std::string AnswerText(int status) {
  if (status == 0) return "the cloud gave no answer";
  std::string text = "the cloud answered " + std::to_string(status);
  if (status == 401 || status == 403) text += " (check the \"Account\" and \"Store\" settings)";
  return text;
}

}  // namespace

TCourioEventUploader::TCourioEventUploader() { thread_.ThreadName = "Uploader"; }

TCourioEventUploader::~TCourioEventUploader() {
  if (store_) store_->GetORM().SetQueueListener(nullptr);
  thread_.StopAndWait();
}

void TCourioEventUploader::Initialise() {
  store_.reset();
  bool found = PlinthDI().GetInstance(store_);
  Assert(found && store_, "Could not get Datastore instance", "implEventUploader", 112);
  lastRun_.reset();
  board_ = FindStatusBoard();
  thread_.OnWork = [this](void*, TPlinthThread& thread) {
    ThreadTask();
    thread.PauseUntil(WakeTimeFor(NextTurnDue(), std::chrono::seconds(60), TPlinthThread::kPause));
  };
  // A recorded row starts a pass at once.
  store_->GetORM().SetQueueListener([this] { thread_.Wake(); });
  LoadSettings();
}

TMonoTime TCourioEventUploader::NextTurnDue() const {
  const TMonoTime soon = MonotonicNow() + TPlinthThread::kPause;
  if (passAgain_ || !lastRun_) return soon;
  return std::max(soon, *lastRun_ + std::chrono::seconds(kGapSeconds + 1));
}

void TCourioEventUploader::LoadSettings() {
  try {
    TCourioORM& orm = store_->GetORM();
    TSQLSettings row;
    if (orm.Retrieve("NAME = 'WebService'", {}, row)) url_ = JsonAsText(JsonGet(row.Value, "Url"));
    if (orm.Retrieve("NAME = 'Account'", {}, row)) {
      user_ = JsonAsText(JsonGet(row.Value, "email_address"));
      password_ = JsonAsText(JsonGet(row.Value, "password"));
    }
    if (orm.Retrieve("NAME = 'Store'", {}, row)) storeId_ = static_cast<int32_t>(JsonAsInt(JsonGet(row.Value, "id")));
    if (!orm.Retrieve("NAME = 'Uploader'", {}, uploaderRow_)) {
      uploaderRow_.ID = 0;
      uploaderRow_.Name = "Uploader";
      uploaderRow_.Value = TJson::object();
      uploaderRow_.Value["LastUpload"] = DateTimeToIso(Now() - 1);
      orm.Add(uploaderRow_);
    }
  } catch (const std::exception& e) {
    ManagerLogFmt("[TCourioEventUploader.LoadSettings] Error : %s", {e.what()});
  }
}

void TCourioEventUploader::Finalise() {
  if (store_) store_->GetORM().SetQueueListener(nullptr);
  thread_.StopAndWait();
  client_.reset();
  if (board_) board_->Retired("Uploader");
  store_.reset();
}

void TCourioEventUploader::Start() { thread_.Start(); }

void TCourioEventUploader::Stop() { thread_.Stop(); }

std::shared_ptr<ICourioAPI> TCourioEventUploader::MakeAPI() {
  if (!client_ && !PlinthDI().CreateInstance(client_)) throw std::runtime_error("Could not create RestClient");
  // The settings as they stand now: a changed address or account takes
  // effect at the next call, on a connection of its own.
  client_->SetBaseURL(url_);
  client_->SetContentType("application/json");
  client_->SetCredentials(user_, password_);
  ICourioAPIPtr api;
  bool made = PlinthDI().CreateInstance(api);
  Assert(made, "Could not create CourioAPI", "implEventUploader", 210);
  api->SetRestClient(client_);
  return api;
}

TCourioEventUploader::TOutcome TCourioEventUploader::Classify(int status, int retryAfter) {
  // No answer at all (no connection, a time-out, a cut answer), 401 and 403
  // (the account), 3xx (the address), 429 and a 503 that says when to come
  // back (the rate): not the row, and not one invoice or driver either.
  if (status == 0 || status == 429 || status == 401 || status == 403 || (status >= 300 && status < 400) ||
      (status == 503 && retryAfter >= 0))
    return TOutcome::HeldForCloud;
  if (status >= 400 && status < 500 && status != 408) return TOutcome::Rejected;
  return TOutcome::HeldForRow;
}

void TCourioEventUploader::Hold(const std::string& what, int status, int retryAfter) {
  lastStatus_ = status;
  retryAfter_ = retryAfter;
  heldText_ = what + " stays pending, " + AnswerText(status);
  errors_.Report(TLogLevel::Warning, kTask + std::string("Held : ") + heldText_);
}

TCourioEventUploader::TOutcome TCourioEventUploader::Send(TSQLInvoiceEvent& row) {
  ManagerLogFmt("[TCourioEventUploader.ThreadTask] Found : %d", {row.ID});
  const std::string what = What(row);

  TCall call;
  try {
    call = InvoiceCall(row, storeId_);
  } catch (const std::exception& e) {
    Log(TLogLevel::Error, std::string(kTask) + "Rejected : % has unreadable EventData (%) : %",
        {what, e.what(), row.EventData});
    MarkRow(*store_, row, kRejected, std::string("unreadable EventData: ") + e.what());
    return TOutcome::Rejected;
  }
  if (!call) {
    Log(TLogLevel::Error, std::string(kTask) + "Rejected : % has the unknown EventType %", {what, row.EventType});
    MarkRow(*store_, row, kRejected, "unknown EventType " + std::to_string(row.EventType));
    return TOutcome::Rejected;
  }

  if (row.EventType == 3 && OrderRecordedAfter(row)) {
    // Delivery -> collection -> delivery: the order recorded after this change
    // is the invoice's state now; sending 93 after it would leave the cloud
    // with a collection.
    Log(TLogLevel::Warning, std::string(kTask) + "Not sent : % %, the invoice became a delivery again after it "
                                                 "(its order was recorded later) : marked 2",
        {what, Detail(row)});
    MarkRow(*store_, row, kRejected, "superseded: the invoice became a delivery again after this change");
    return TOutcome::Rejected;
  }

  const bool order = row.EventType == 1;
  if (order && row.UploadTimestamp != 0)
    if (std::optional<TOutcome> known = LookUpOrder(row)) return *known;
  ICourioAPIPtr api = MakeAPI();
  // Before the request: should the process die while it is out, the order
  // is in doubt when the service starts again.
  if (order) MarkInDoubt(row, Now());
  std::string response;
  bool accepted = call(*api, response);
  if (board_) board_->UploadAnswered(api->LastStatus());
  if (accepted) {
    if (order)
      ManagerLogFmt("[TCourioEventUploader.ThreadTask] Response : %s", {response});
    else if (row.EventType == 2)
      Log(TLogLevel::Info, "[TCourioEventUploader.ThreadTask] Response  : %", {response});
    else
      Log(TLogLevel::Info, "[TCourioEventUploader.ThreadTask] Response : %", {response});
    MarkRow(*store_, row, kSent);
    return TOutcome::Sent;
  }
  const int status = api->LastStatus();
  const int retryAfter = api->LastRetryAfter();
  if (order) {
    // Only an answer that proves a refusal (a 4xx, or a 3xx) settles the
    // doubt, or a request that never went out. No answer, a cut one or any
    // 5xx may hide an order the cloud has: a gateway or balancer in front of
    // it answers 502, 503 or 504 for a request the cloud may have carried out.
    const bool inDoubt = status == 0 ? api->LastRequestSent() : status >= 500;
    MarkInDoubt(row, inDoubt ? Now() : 0);
    if (inDoubt) {
      // A cloud that says when to come back has finished with the request:
      // the lookup is due then. Otherwise the cloud is given time to finish
      // a request it may still be working on.
      attempts_[row.ID] =
          status == 503 && retryAfter >= 0
              ? AddSeconds(MonotonicNow(), std::min<double>(retryAfter, TKeySchedule::kMaxDelaySeconds))
              : MonotonicNow() + std::chrono::milliseconds(kSettleMs);
      Log(TLogLevel::Warning, std::string(kTask) + "In doubt : % (%) went out and %; the cloud is asked for it "
                                                   "before it is sent again",
          {What(row), OrderExternalId(row),
           status == 0 ? std::string("its answer never came") : "was answered " + std::to_string(status)});
    }
  }
  TOutcome outcome = Classify(status, retryAfter);
  // A delivery the cloud does not know yet: its order is still on its way
  // (recorded after this row, or held), so the row waits for it like any row
  // not delivered, and is given up on only after 24 hours.
  if (status == 404 && row.EventType != 1) outcome = TOutcome::HeldForRow;
  return Refused(row, outcome, status, retryAfter, response);
}

TCourioEventUploader::TOutcome TCourioEventUploader::Send(TSQLDriverEvent& row) {
  Log(TLogLevel::Info, "[TCourioEventUploader.ThreadTask] Driver Events Found : %", {row.ID});
  const std::string what = What(row);

  TCall call = DriverCall(row, storeId_);
  if (!call) {
    Log(TLogLevel::Error, std::string(kTask) + "Rejected : % has the unknown EventType %", {what, row.EventType});
    MarkRow(*store_, row, kRejected, "unknown EventType " + std::to_string(row.EventType));
    return TOutcome::Rejected;
  }

  ICourioAPIPtr api = MakeAPI();
  Log(TLogLevel::Info, std::string(kTask) + DriverAnnouncement(row.EventType));
  std::string response;
  bool accepted = call(*api, response);
  if (board_) board_->UploadAnswered(api->LastStatus());
  if (accepted) {
    Log(TLogLevel::Info, "[TCourioEventUploader.ThreadTask] Response : %", {response});
    MarkRow(*store_, row, kSent);
    return TOutcome::Sent;
  }
  const int status = api->LastStatus();
  const int retryAfter = api->LastRetryAfter();
  return Refused(row, Classify(status, retryAfter), status, retryAfter, response);
}

void TCourioEventUploader::MarkInDoubt(TSQLInvoiceEvent& row, TDateTime when) {
  if (row.UploadTimestamp == when) return;
  row.UploadTimestamp = when;
  // It has to outlive a crash of the process, not a power cut; a disk sync
  // per order would halve the rate at which a backlog drains.
  store_->GetDatabase().WithoutDiskSync([&] { store_->GetORM().Update(row); });
}

bool TCourioEventUploader::OrderRecordedAfter(const TSQLInvoiceEvent& row) {
  TSQLInvoiceEvent order;
  return store_->GetORM().Retrieve("InvoiceNum = ? AND EventType = 1 AND ID > ?", {row.InvoiceNum, row.ID}, order);
}

std::optional<TCourioEventUploader::TOutcome> TCourioEventUploader::LookUpOrder(TSQLInvoiceEvent& row) {
  // Settled when its lookup is due: on the monotonic clock for an attempt of
  // this run; for one of an earlier run once it is 30 s old by its stored
  // time, where a clock set back since (a negative age) is no reason to wait.
  auto attempt = attempts_.find(row.ID);
  if (attempt != attempts_.end()) {
    if (MonotonicNow() < attempt->second) return TOutcome::Settling;
  } else {
    const long long ageMs = std::llround((Now() - row.UploadTimestamp) * kMsPerDay);
    if (ageMs >= 0 && ageMs < kSettleMs) return TOutcome::Settling;
  }
  const std::string externalId = OrderExternalId(row);
  ICourioAPIPtr api = MakeAPI();
  const TLookupAnswer lookup = LookUpDelivery(*api, storeId_, externalId, row.UploadTimestamp - kLookBack);
  if (lookup.listed && *lookup.listed) {
    Log(TLogLevel::Info, std::string(kTask) + "Already in the cloud : % (%) arrived there before; marked 1",
        {What(row), externalId});
    attempts_.erase(row.ID);
    MarkRow(*store_, row, kSent);
    return TOutcome::Sent;
  }
  if (lookup.listed) {
    Log(TLogLevel::Info, std::string(kTask) + "Not in the cloud : % (%) is sent again", {What(row), externalId});
    attempts_.erase(row.ID);
    return std::nullopt;
  }
  // The lookup could not tell: the order is not sent blindly. An answer about
  // the whole cloud holds everything; any other failure (an error status, an
  // answer that cannot be read, changes that never stop moving) holds the
  // order's invoice, and the lookup is made again after its back-off.
  const TOutcome outcome =
      lookup.answered ? TOutcome::HeldForRow : Classify(lookup.status, lookup.retryAfter) == TOutcome::HeldForCloud
                                                   ? TOutcome::HeldForCloud
                                                   : TOutcome::HeldForRow;
  Log(TLogLevel::Warning, std::string(kTask) + "Cannot tell whether the cloud has % (%), %; it is looked up again "
                                               "before it is sent",
      {What(row), externalId,
       lookup.answered ? std::string("its changes could not be read to the end") : AnswerText(lookup.status)});
  Hold(What(row), lookup.status, lookup.retryAfter);
  return outcome;
}

template <class TRow>
TCourioEventUploader::TOutcome TCourioEventUploader::Refused(TRow& row, TOutcome outcome, int status, int retryAfter,
                                                             const std::string& response) {
  if (outcome == TOutcome::Rejected) {
    Log(TLogLevel::Error, std::string(kTask) + "Rejected : % %, % : marked 2",
        {What(row), Detail(row), AnswerText(status)});
    MarkRow(*store_, row, kRejected, RefusalReason(status, response));
  } else {
    Hold(What(row), status, retryAfter);
  }
  return outcome;
}

template <class TRow>
bool TCourioEventUploader::KeyFailed(TPass& pass, TRow& row, const std::string& key) {
  const TKeySchedule::TKeyFailure failure =
      schedule_.KeyFailed(key, MonotonicNow(), Now(), pass.accepted, retryAfter_, row.FailingSince);
  if (failure.giveUp) {
    Log(TLogLevel::Error, std::string(kTask) + "Rejected : % %, still refused after 24 hours while the cloud "
                                               "accepted other events, % : marked 2",
        {What(row), Detail(row), AnswerText(lastStatus_)});
    MarkRow(*store_, row, kRejected,
            "still refused after 24 hours while the cloud accepted other events, " + AnswerText(lastStatus_));
    return false;
  }
  if (failure.failingSince != row.FailingSince) {
    row.FailingSince = failure.failingSince;
    store_->GetDatabase().WithoutDiskSync([&] { store_->GetORM().Update(row); });
  }
  return true;
}

template <class TRow>
TCourioEventUploader::TOutcome TCourioEventUploader::Handle(TPass& pass, TRow& row) {
  const std::string key = KeyOf(row);
  const TOutcome outcome = Send(row);
  switch (outcome) {
    case TOutcome::Sent:
      pass.accepted = true;
      schedule_.Accepted(MonotonicNow());
      schedule_.KeyDone(key);
      break;
    case TOutcome::Rejected:
      schedule_.KeyDone(key);  // the key's later rows go on
      break;
    case TOutcome::HeldForCloud:
      pass.cloudHeld = true;
      break;
    case TOutcome::HeldForRow:
      if (!KeyFailed(pass, row, key)) return TOutcome::Rejected;  // given up on: the key's later rows go on
      pass.heldKeys.insert(key);
      if (!pass.accepted && static_cast<int>(pass.heldKeys.size()) >= kOutageKeys) pass.outage = true;
      break;
    case TOutcome::Settling:
      break;  // the key's later rows wait; nothing failed
  }
  return outcome;
}

template <class TRow>
void TCourioEventUploader::WalkPending(TPass& pass, const char* batch, long long waitUpTo, std::vector<TRow>& failing,
                                       long long& newest) {
  TCourioORM& orm = store_->GetORM();
  long long after = 0;
  for (;;) {
    std::vector<TRow> rows = orm.RetrieveAll<TRow>(batch, {after});
    if (rows.empty()) return;
    for (TRow& row : rows) {
      after = row.ID;
      newest = std::max(newest, row.ID);
      if constexpr (std::is_same_v<TRow, TSQLInvoiceEvent>) pass.pendingInvoices.insert(row.ID);
      const std::string key = KeyOf(row);
      pass.seen.insert(key);
      if (pass.Ended()) continue;  // only noting the keys still pending
      if (pass.blocked.count(key)) {
        pass.waiting.insert(key);
        continue;
      }
      pass.blocked.insert(key);  // until its row is done with
      // During an outage hold only keys new since it began go.
      if (row.ID <= waitUpTo) continue;
      if (schedule_.Failing(key)) {
        // Keys that failed before are retried after the others.
        failing.push_back(row);
        continue;
      }
      const TOutcome outcome = Handle(pass, row);
      if ((outcome == TOutcome::Sent || outcome == TOutcome::Rejected) && !pass.Ended()) pass.blocked.erase(key);
    }
  }
}

template <class TRow>
void TCourioEventUploader::RetryFailing(TPass& pass, std::vector<TRow>& failing) {
  for (TRow& row : failing) {
    if (pass.Ended()) return;
    const std::string key = KeyOf(row);
    if (!schedule_.KeyDue(key, MonotonicNow())) continue;
    const TOutcome outcome = Handle(pass, row);
    if ((outcome == TOutcome::Sent || outcome == TOutcome::Rejected) && !pass.Ended() && pass.waiting.count(key))
      passAgain_ = true;  // its later rows at the next turn
  }
}

void TCourioEventUploader::RunPass(TPass& pass, bool outageHeld) {
  const long long invoicesWait = outageHeld ? schedule_.OutageInvoiceId() : 0;
  const long long driversWait = outageHeld ? schedule_.OutageDriverId() : 0;
  WalkPending(pass, kPendingOrders, invoicesWait, pass.failingInvoices, pass.newestInvoice);
  WalkPending(pass, kPendingOthers, invoicesWait, pass.failingInvoices, pass.newestInvoice);
  WalkPending(pass, kPendingBatch, driversWait, pass.failingDrivers, pass.newestDriver);
  if (!outageHeld) {
    RetryFailing(pass, pass.failingInvoices);
    RetryFailing(pass, pass.failingDrivers);
  }
  // Keys and attempts with nothing pending any more (sent, or marked by the technician).
  schedule_.KeepOnly(pass.seen);
  for (auto it = attempts_.begin(); it != attempts_.end();)
    it = pass.pendingInvoices.count(it->first) ? std::next(it) : attempts_.erase(it);
}

void TCourioEventUploader::ThreadTask() {
  if (board_) board_->Alive("Uploader");
  const TMonoTime now = MonotonicNow();
  const uint64_t serial = store_ ? store_->GetORM().QueueSerial() : seenSerial_;
  const bool news = serial != seenSerial_ || passAgain_;
  if (!news && lastRun_ && MsBetween(*lastRun_, now) / 1000 <= kGapSeconds) return;
  // During a hold for the cloud nothing goes; during one for an outage only
  // keys recorded since it began, which only news brings.
  const TKeySchedule::THold hold = schedule_.HoldAt(now);
  if (hold == TKeySchedule::THold::Cloud || (hold == TKeySchedule::THold::Outage && !news)) return;
  seenSerial_ = serial;
  passAgain_ = false;

  if (board_) board_->PassStarted("Uploader");
  TPass pass;
  bool failed = false;
  std::string error;
  try {
    if (!store_) throw std::runtime_error("No local store instance");
    RunPass(pass, hold == TKeySchedule::THold::Outage);
  } catch (const std::exception& e) {
    failed = true;
    error = e.what();
    errors_.Report(TLogLevel::Exception, kTask + std::string("Error : ") + e.what());
  } catch (...) {
    failed = true;
    error = "unknown error";
    errors_.Report(TLogLevel::Exception, kTask + std::string("Error : unknown error"));
  }
  lastRun_ = MonotonicNow();
  if (board_) {
    if (!failed && (pass.Ended() || !pass.heldKeys.empty())) error = heldText_;
    board_->PassEnded("Uploader", error, uploaderRow_.Value);
  }
  if (pass.cloudHeld) {
    schedule_.Hold(TKeySchedule::THold::Cloud, *lastRun_, retryAfter_);
  } else if (pass.outage) {
    // Several keys refused and nothing taken: the rows pending now wait for
    // the hold; new ones still go at once.
    schedule_.Hold(TKeySchedule::THold::Outage, *lastRun_, -1, pass.newestInvoice, pass.newestDriver);
  } else if (pass.accepted) {
    schedule_.Release();
  }
  if (!failed && pass.heldKeys.empty() && !pass.Ended()) errors_.Reset();
}

void TCourioEventUploaderFactory::CreateInstance(IInterfacePtr& instance) {
  instance = std::static_pointer_cast<IInterface>(std::make_shared<TCourioEventUploader>());
}

void RegisterCourioEventUploader(IPlinthDI& di) {
  di.AddFactory(ICourioEventUploader::IID, std::make_shared<TCourioEventUploaderFactory>());
}

void UnregisterCourioEventUploader(IPlinthDI& di) { di.RemoveFactory(ICourioEventUploader::IID); }

}  // namespace courio
