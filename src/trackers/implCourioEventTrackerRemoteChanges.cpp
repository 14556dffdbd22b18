/*
 * Turns each delivery of the cloud's changes answer into up to three transitions and writes them
 * to the POS INVOICES table. The remote-tracker base calls HandleEntry for every entry, and
 * HandleEntry decodes it into a TChange. Apply logs each transition later than the pass's `since`
 * mark, runs its statements through RunStatements and records a RemoteEvent whatever the outcome.
 * The statements use the base class's POS connection db_ and the events go to its store_. Register
 * and Unregister expose the tracker to the DI container under the name "RemoteChanges".
 */
#include "trackers/implCourioEventTrackerRemoteChanges.hpp"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

#include "cloud/intfCourioAPI.hpp"
#include "common/util/Errors.hpp"
#include "common/log/LogFacility.hpp"
#include "common/util/StrUtils.hpp"
#include "trackers/CloudAnswer.hpp"

namespace courio {

// `data` points into the answer's JSON, so a TChange must not outlive the entry it was made from;
// Apply copies that JSON into each event's text.
struct TCourioEventTrackerRemoteChanges::TChange {
  const TJson* data = nullptr;  // the delivery object as received
  std::string invoiceText;      // external id without its "plinth-" prefix
  bool validInvoice = false;
  long long invoiceNum = -1;
  std::string driver;  // employee number without "PLINTH_", trimmed
  std::optional<TDateTime> assigned, dispatched, delivered;
};

namespace {

const char* const kClass = "TCourioEventTrackerRemoteChanges";
const char* const kTask = "[TCourioEventTrackerRemoteChanges.ThreadTask] ";

// ExecuteFmt fills the %s slots in order with values that are already SQL literals (QuotedStr,
// DateTimeToSQL) and with the invoice number as plain digits.
const char* const kAssignStatement = "UPDATE INVOICES SET Driver = %s, TimeToDrvr = %s WHERE InvoiceNum = %s";
// Sets DriverLink to the highest attendance InvoiceLink of the driver that began after the start
// of the transition's day and either is still open or ended at or after the transition time. An
// open row counts as ending ten minutes after the database's current time. The slots are: driver,
// date, full time, invoice.
const char* const kDriverLinkStatement =
    "UPDATE INVOICES SET DriverLink = MAX_ATTEND.DriverLink FROM ( SELECT MAX( ATTEND.InvoiceLink ) AS DriverLink "
    "FROM ATTEND WHERE EMPNUM = %s AND InDateTime > CAST( %s AS DATETIME ) AND ISNULL( OutDateTime, DATEADD( MINUTE, "
    "10, GETDATE() ) ) >= %s ) MAX_ATTEND WHERE INVOICENUM = %s";
const char* const kDispatchStatement = "UPDATE INVOICES Set TimeStampDriver = %s WHERE InvoiceNum = %s";
const char* const kDeliveryStatement = "UPDATE INVOICES Set TIMEATCUST = %s WHERE InvoiceNum = %s";

}  // namespace

TCourioEventTrackerRemoteChanges::TCourioEventTrackerRemoteChanges()
    : TCourioEventTrackerRemote({"RemoteChanges", kClass, "NAME='RemoteChanges'", 10, true},
                                {"deliveries", "Delivery", false}) {}

TCourioEventTrackerRemoteChanges::~TCourioEventTrackerRemoteChanges() { thread_.StopAndWait(); }

// The raw answer text goes back to the base class, which reads it and calls HandleEntry for each
// entry.
bool TCourioEventTrackerRemoteChanges::Fetch(ICourioAPI& api, TDateTime since, std::string& answer) {
  return api.Delivery_Changes(storeId_, answer, since);
}

void TCourioEventTrackerRemoteChanges::HandleEntry(const TJson& d, const std::string& where, TDateTime since) {
  if (!d.is_object()) throw std::invalid_argument(where + " is not an object : " + ShortenForLog(JsonDump(d)));
  TChange c;
  c.data = &d;
  // A delivery without an external id did not come from a POS invoice and is ignored, as is one
  // whose id is empty once "plinth-" is removed.
  if (JsonGet(d, "external_id").is_null()) return;
  c.invoiceText = RemoveAllText(CloudIdMember(d, "external_id", where), "plinth-");
  if (c.invoiceText.empty()) return;
  // Every member is read before anything is applied.
  c.driver = Trim(RemoveAllText(CloudIdMember(d, "driver_external_id", where), "PLINTH_"));
  // A missing time gives no value. A member that cannot be read throws, so the whole delivery is
  // skipped before any transition is applied.
  c.assigned = CloudTimeMember(d, "timestamp_assigned", where);
  c.dispatched = CloudTimeMember(d, "timestamp_dispatched", where);
  c.delivered = CloudTimeMember(d, "timestamp_delivered", where);
  // A non-numeric id such as "plinth-abc" still produces events: RunStatements throws for it, so
  // each event is stored with InvoiceNum -1 and AppliedStatus 0.
  c.validInvoice = TryParseInt64(c.invoiceText, c.invoiceNum);
  if (!c.validInvoice) c.invoiceNum = -1;

  // The order is fixed (assign, dispatch, deliver), and each step runs only when its time is later
  // than `since`.
  if (c.assigned && LaterThan(*c.assigned, since)) Apply(c, TTransition::Assigned, *c.assigned);
  if (c.dispatched && LaterThan(*c.dispatched, since)) Apply(c, TTransition::Dispatched, *c.dispatched);
  if (c.delivered && LaterThan(*c.delivered, since)) Apply(c, TTransition::Delivered, *c.delivered);
}

void TCourioEventTrackerRemoteChanges::Apply(const TChange& change, TTransition transition, TDateTime when) {
  TSQLRemoteEvent event;
  // The enum values 1, 2 and 3 are the stored EventType.
  event.EventType = static_cast<int>(transition);
  event.InvoiceNum = change.invoiceNum;
  event.Timestamp = when;
  event.EventData = JsonDump(*change.data);

  const std::string whenText = FormatDateTime("yyyy-mm-dd hh:nn:ss", when);
  switch (transition) {
    case TTransition::Assigned:
      Log(TLogLevel::Info, std::string(kTask) + "Assigned : %", {whenText});
      Log(TLogLevel::Info, std::string(kTask) + "Driver   : %", {change.driver});
      break;
    case TTransition::Dispatched:
      Log(TLogLevel::Info, std::string(kTask) + "Dispatched : %", {whenText});
      break;
    case TTransition::Delivered:
      Log(TLogLevel::Info, std::string(kTask) + "Delivered  : %", {whenText});
      break;
  }

  // A failing statement is only logged. AppliedStatus and AppliedTimestamp stay unset, and the
  // event is still added below, so the pass goes on.
  try {
    RunStatements(change, transition, when);
    event.AppliedStatus = 1;
    event.AppliedTimestamp = Now();
  } catch (const std::exception& e) {
    LogError("ThreadTask", e.what());
  }
  // This call is outside the try, so a store failure reaches the caller.
  store_->GetORM().Add(event);
}

void TCourioEventTrackerRemoteChanges::RunStatements(const TChange& change, TTransition transition,
                                                     TDateTime when) {
  // The check happens here and not in HandleEntry, so an invalid number still yields a recorded
  // event that was not applied.
  if (!change.validInvoice)
    throw std::invalid_argument("The invoice number '" + change.invoiceText + "' is not valid");
  if (!db_) throw std::runtime_error("No POS database connection");
  const std::string invoice = std::to_string(change.invoiceNum);
  switch (transition) {
    case TTransition::Assigned: {
      // The same quoted employee literal is used by both statements.
      const std::string driver = QuotedStr(change.driver);
      db_->ExecuteFmt(kAssignStatement, {driver, db_->DateTimeToSQL(when), invoice});
      // The two statements run one after the other. If the DriverLink update throws, the Driver
      // and TimeToDrvr update has already run.
      db_->ExecuteFmt(kDriverLinkStatement, {driver, db_->DateToSQL(when), db_->DateTimeToSQL(when), invoice});
      break;
    }
    case TTransition::Dispatched:
      db_->ExecuteFmt(kDispatchStatement, {db_->DateTimeToSQL(when), invoice});
      break;
    case TTransition::Delivered:
      db_->ExecuteFmt(kDeliveryStatement, {db_->DateTimeToSQL(when), invoice});
      break;
  }
}

// Each request gets a new tracker, handed back as IInterface.
void TCourioEventTrackerRemoteChangesFactory::CreateInstance(IInterfacePtr& instance) {
  instance = std::static_pointer_cast<IInterface>(std::make_shared<TCourioEventTrackerRemoteChanges>());
}

void RegisterRemoteChangesTracker(IPlinthDI& di) {
  di.AddNamedFactory(ICourioEventTracker::IID, "RemoteChanges",
                     std::make_shared<TCourioEventTrackerRemoteChangesFactory>());
}

void UnregisterRemoteChangesTracker(IPlinthDI& di) {
  di.RemoveNamedFactory(ICourioEventTracker::IID, "RemoteChanges");
}

}  // namespace courio
