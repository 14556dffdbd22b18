#include "uploader/implEventUploader.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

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
// The lookup asks for changes from this long before the attempt, which
// covers a cloud clock that runs behind the shop's.
constexpr TDateTime kLookBack = 1.0 / 24;

long long ToMs(TDateTime t) { return std::llround(t * kMsPerDay); }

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

TCourioEventUploader::~TCourioEventUploader() { thread_.StopAndWait(); }

void TCourioEventUploader::Initialise() {
  store_.reset();
  bool found = PlinthDI().GetInstance(store_);
  Assert(found && store_, "Could not get Datastore instance", "implEventUploader", 112);
  lastRun_ = Now() - 1;
  board_ = FindStatusBoard();
  thread_.OnWork = [this](void*, TPlinthThread&) { ThreadTask(); };
  LoadSettings();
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
  thread_.StopAndWait();
  if (board_) board_->Retired("Uploader");
  store_.reset();
}

void TCourioEventUploader::Start() { thread_.Start(); }

void TCourioEventUploader::Stop() { thread_.Stop(); }

std::shared_ptr<ICourioAPI> TCourioEventUploader::MakeAPI() const {
  IRestClientPtr client;
  if (!PlinthDI().CreateInstance(client)) throw std::runtime_error("Could not create RestClient");
  client->SetBaseURL(url_);
  client->SetContentType("application/json");
  client->SetCredentials(user_, password_);
  ICourioAPIPtr api;
  bool made = PlinthDI().CreateInstance(api);
  Assert(made, "Could not create CourioAPI", "implEventUploader", 210);
  api->SetRestClient(client);
  return api;
}

TCourioEventUploader::TOutcome TCourioEventUploader::Classify(int status) {
  // 401 and 403 concern the account, 3xx the address and 429 the rate: not
  // the row, and not one invoice or driver either.
  if (status == 429 || status == 401 || status == 403 || (status >= 300 && status < 400))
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
  int status = api->LastStatus();
  if (order) {
    // Sent without an answer: the cloud may have it. Any answer, or a request
    // that never went out, settles the doubt.
    const bool inDoubt = status == 0 && api->LastRequestSent();
    MarkInDoubt(row, inDoubt ? Now() : 0);
    if (inDoubt)
      Log(TLogLevel::Warning, std::string(kTask) + "In doubt : % (%) went out but its answer never came; the cloud "
                                                   "is asked for it before it is sent again",
          {What(row), OrderExternalId(row)});
  }
  TOutcome outcome = Classify(status);
  // A delivery the cloud does not know yet: its order is still on its way
  // (recorded after this row, or held), so the row waits for it like any row
  // not delivered, and is given up on only after 24 hours.
  if (status == 404 && row.EventType != 1) outcome = TOutcome::HeldForRow;
  return Refused(row, outcome, status, api->LastRetryAfter(), response);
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
  int status = api->LastStatus();
  return Refused(row, Classify(status), status, api->LastRetryAfter(), response);
}

void TCourioEventUploader::MarkInDoubt(TSQLInvoiceEvent& row, TDateTime when) {
  if (row.UploadTimestamp == when) return;
  row.UploadTimestamp = when;
  // It has to outlive a crash of the process, not a power cut; a disk sync
  // per order would halve the rate at which a backlog drains.
  store_->GetDatabase().WithoutDiskSync([&] { store_->GetORM().Update(row); });
}

std::optional<TCourioEventUploader::TOutcome> TCourioEventUploader::LookUpOrder(TSQLInvoiceEvent& row) {
  // A clock set back (or the end of summer time) makes the age negative: no
  // reason to wait for it to catch up.
  const long long ageMs = ToMs(Now()) - ToMs(row.UploadTimestamp);
  if (ageMs >= 0 && ageMs < kSettleMs) return TOutcome::Settling;
  const std::string externalId = OrderExternalId(row);
  ICourioAPIPtr api = MakeAPI();
  const TLookupAnswer lookup = LookUpDelivery(*api, storeId_, externalId, row.UploadTimestamp - kLookBack);
  const bool answered = lookup.answered;
  const int status = lookup.status;
  if (!answered && status == 0) {
    // No answer at all: the order is not sent blindly either.
    Hold(What(row), 0, -1);
    return TOutcome::HeldForRow;
  }
  // An answer about the whole cloud (429, 401, 403, 3xx) holds the order like
  // any request; other failures of the lookup leave the decision to the order's own request.
  if (!answered && Classify(status) == TOutcome::HeldForCloud) {
    Hold(What(row), status, lookup.retryAfter);
    return TOutcome::HeldForCloud;
  }
  const std::optional<bool> listed = lookup.listed;
  if (listed && *listed) {
    Log(TLogLevel::Info, std::string(kTask) + "Already in the cloud : % (%) arrived there before; marked 1",
        {What(row), externalId});
    MarkRow(*store_, row, kSent);
    return TOutcome::Sent;
  }
  if (listed)
    Log(TLogLevel::Info, std::string(kTask) + "Not in the cloud : % (%) is sent again", {What(row), externalId});
  else
    Log(TLogLevel::Warning, std::string(kTask) + "Cannot tell whether the cloud has % (%), %; it is sent again",
        {What(row), externalId, answered ? std::string("its changes could not be read") : AnswerText(status)});
  return std::nullopt;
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
  if (schedule_.KeyFailed(key, ToMs(Now()), pass.accepted, retryAfter_)) return true;
  Log(TLogLevel::Error, std::string(kTask) + "Rejected : % %, still refused after 24 hours while the cloud "
                                             "accepted other events, % : marked 2",
      {What(row), Detail(row), AnswerText(lastStatus_)});
  MarkRow(*store_, row, kRejected,
          "still refused after 24 hours while the cloud accepted other events, " + AnswerText(lastStatus_));
  return false;
}

template <class TRow>
TCourioEventUploader::TOutcome TCourioEventUploader::Handle(TPass& pass, TRow& row) {
  const std::string key = KeyOf(row);
  const TOutcome outcome = Send(row);
  switch (outcome) {
    case TOutcome::Sent:
      pass.accepted = true;
      schedule_.Accepted(ToMs(Now()));
      schedule_.KeyDone(key);
      break;
    case TOutcome::Rejected:
      schedule_.KeyDone(key);  // the key's later rows go on
      break;
    case TOutcome::HeldForCloud:
      pass.cloudHeld = true;
      pass.blocked.insert(key);
      break;
    case TOutcome::HeldForRow:
      if (!KeyFailed(pass, row, key)) break;  // given up on: the key's later rows go on
      pass.rowHeld = true;
      pass.blocked.insert(key);
      if (schedule_.RefusedWhileOthersTaken(key)) pass.poisonHeld = true;
      break;
    case TOutcome::Settling:
      break;  // the key's later rows wait; nothing failed
  }
  return outcome;
}

template <class TRow>
void TCourioEventUploader::WalkPending(TPass& pass, const char* batch, std::vector<TRow>& failing) {
  TCourioORM& orm = store_->GetORM();
  long long after = 0;
  for (;;) {
    std::vector<TRow> rows = orm.RetrieveAll<TRow>(batch, {after});
    if (rows.empty()) return;
    for (TRow& row : rows) {
      after = row.ID;
      const std::string key = KeyOf(row);
      pass.seen.insert(key);
      if (pass.Ended()) continue;  // only noting the keys still pending
      if (pass.blocked.count(key)) {
        pass.waiting.insert(key);
        continue;
      }
      pass.blocked.insert(key);  // until its row is done with
      if (schedule_.Failing(key)) {
        // Keys that failed before are retried after the others.
        failing.push_back(row);
        continue;
      }
      if (Handle(pass, row) != TOutcome::Settling && !pass.Ended()) pass.blocked.erase(key);
    }
  }
}

template <class TRow>
void TCourioEventUploader::RetryFailing(TPass& pass, std::vector<TRow>& failing) {
  for (TRow& row : failing) {
    if (pass.Ended()) return;
    const std::string key = KeyOf(row);
    if (!schedule_.KeyDue(key, ToMs(Now()))) continue;
    if (Handle(pass, row) == TOutcome::Settling) continue;
    if (!pass.Ended() && pass.waiting.count(key)) passAgain_ = true;  // its later rows at the next turn
  }
}

void TCourioEventUploader::RunPass(TPass& pass) {
  WalkPending(pass, kPendingOrders, pass.failingInvoices);
  WalkPending(pass, kPendingOthers, pass.failingInvoices);
  WalkPending(pass, kPendingBatch, pass.failingDrivers);
  RetryFailing(pass, pass.failingInvoices);
  RetryFailing(pass, pass.failingDrivers);
  // Keys with nothing pending any more (sent, or marked by the technician).
  schedule_.KeepOnly(pass.seen);
}

void TCourioEventUploader::ThreadTask() {
  if (board_) board_->Alive("Uploader");
  TDateTime now = Now();
  const uint64_t serial = store_ ? store_->GetORM().QueueSerial() : seenSerial_;
  const bool news = serial != seenSerial_ || passAgain_;
  if (!news && SecondsBetween(lastRun_, now) <= kGapSeconds) return;
  if (!schedule_.Due(ToMs(now))) return;
  seenSerial_ = serial;
  passAgain_ = false;

  if (board_) board_->PassStarted("Uploader");
  TPass pass;
  bool failed = false;
  std::string error;
  try {
    if (!store_) throw std::runtime_error("No local store instance");
    RunPass(pass);
  } catch (const std::exception& e) {
    failed = true;
    error = e.what();
    errors_.Report(TLogLevel::Exception, kTask + std::string("Error : ") + e.what());
  } catch (...) {
    failed = true;
    error = "unknown error";
    errors_.Report(TLogLevel::Exception, kTask + std::string("Error : unknown error"));
  }
  lastRun_ = Now();
  if (board_) {
    if (!failed && pass.Ended()) error = heldText_;
    board_->PassEnded("Uploader", error, uploaderRow_.Value);
  }
  // A row the cloud refuses while it takes others is no reason to hold the
  // rest back: it waits on its own back-off.
  if (pass.cloudHeld || (pass.rowHeld && !pass.accepted && !pass.poisonHeld)) {
    schedule_.HoldAll(ToMs(lastRun_), retryAfter_);
  } else if (!failed) {
    // The cloud answers: a row it keeps refusing waits on its own back-off.
    schedule_.ReleaseAll();
    if (!pass.rowHeld) errors_.Reset();
  }
}

void TCourioEventUploaderFactory::CreateInstance(IInterfacePtr& instance) {
  instance = std::static_pointer_cast<IInterface>(std::make_shared<TCourioEventUploader>());
}

void RegisterCourioEventUploader(IPlinthDI& di) {
  di.AddFactory(ICourioEventUploader::IID, std::make_shared<TCourioEventUploaderFactory>());
}

void UnregisterCourioEventUploader(IPlinthDI& di) { di.RemoveFactory(ICourioEventUploader::IID); }

}  // namespace courio
