/*
 * Keeps the reason the uploader gave up an event in an UploadRejection table, and reads it back
 * beside the event tables. RecordRejection creates the table when first needed and stores one row
 * per event table and event ID. RejectedEvents lists the rows with UploadStatus 2 from both event
 * tables, adding the reason only when the table exists. PutRejectedEventBack requeues through the
 * event queue and deletes the reason only when that succeeds. Every call holds the connection's
 * recursive lock, so the check for the table and the statements that depend on it see the same
 * schema.
 */
#include "store/UploadRejections.hpp"

#include <mutex>

#include "common/util/DateTime.hpp"
#include "common/util/StrUtils.hpp"
#include "store/EventQueue.hpp"

namespace courio {
namespace {

// IF NOT EXISTS lets this run before every insert; the primary key makes a second rejection of the
// same event replace the earlier reason under INSERT OR REPLACE.
const char* const kCreate =
    "CREATE TABLE IF NOT EXISTS UploadRejection(EventTable TEXT NOT NULL, EventID INTEGER NOT NULL, "
    "Reason TEXT, RejectedAt TEXT COLLATE ISO8601, PRIMARY KEY(EventTable, EventID))";

// The two event tables the uploader sends; nothing else is accepted as a
// table name (it goes into SQL text).
const char* EventTable(const std::string& name) {
  // The constant is returned, not the caller's text, so only these two fixed spellings ever reach
  // SQL.
  if (SameText(name, "InvoiceEvent")) return "InvoiceEvent";
  if (SameText(name, "DriverEvent")) return "DriverEvent";
  return nullptr;
}

// A query with no matching row yields "{}", which parses as an object, so the is_array test reads
// a missing table as false.
bool HasRejectionTable(TSQLiteDatabase& db) {
  TJson rows;
  return TryParseJson(db.ExecuteJSON("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'UploadRejection'"),
                      rows) &&
         rows.is_array() && !rows.empty();
}

}  // namespace

void RecordRejection(TSQLiteDatabase& db, const std::string& table, long long id, const std::string& reason) {
  const char* name = EventTable(table);
  if (!name) return;
  std::lock_guard lock(db.Mutex());
  db.Execute(kCreate);
  db.Execute("INSERT OR REPLACE INTO UploadRejection(EventTable, EventID, Reason, RejectedAt) VALUES (" +
             QuotedStr(name) + ", " + std::to_string(id) + ", " + QuotedStr(reason) + ", " +
             QuotedStr(DateTimeToIso(Now())) + ")");
}

TJson RejectedEvents(TSQLiteDatabase& db, int limit) {
  std::lock_guard lock(db.Mutex());
  // Without the table a LEFT JOIN on it would be rejected, so the reason becomes the constant ''
  // instead.
  bool reasons = HasRejectionTable(db);
  auto part = [&](const char* table, const char* key) {
    std::string sql = std::string("SELECT '") + table + "' AS \"Table\", e.ID AS ID, e." + key +
                      " AS \"Key\", e.EventType AS EventType, e.Timestamp AS Timestamp, e.UploadTimestamp AS RejectedAt, ";
    sql += reasons ? "IFNULL(r.Reason, '') AS Reason FROM " + std::string(table) +
                         " e LEFT JOIN UploadRejection r ON r.EventTable = '" + table + "' AND r.EventID = e.ID"
                   : "'' AS Reason FROM " + std::string(table) + " e";
    return sql + " WHERE e.UploadStatus = 2";
  };
  // ORDER BY and LIMIT apply to the whole union: with the default 200, at most 200 rows come back
  // across both tables, ordered by UploadTimestamp with ID breaking ties.
  std::string sql = part("InvoiceEvent", "InvoiceNum") + " UNION ALL " + part("DriverEvent", "EmpNum") +
                    " ORDER BY RejectedAt, ID LIMIT " + std::to_string(limit);
  TJson rows;
  // A rejected statement ("") and an empty result ("{}") both end as an empty array.
  if (!TryParseJson(db.ExecuteJSON(sql), rows) || !rows.is_array()) return TJson::array();
  return rows;
}

bool PutRejectedEventBack(ICourioDataStore& store, const std::string& table, long long id) {
  const char* name = EventTable(table);
  if (!name) return false;
  TSQLiteDatabase& db = store.GetDatabase();
  std::lock_guard lock(db.Mutex());
  bool done = std::string(name) == "InvoiceEvent" ? RequeueRejectedInvoiceEvent(store.GetORM(), id)
                                                  : RequeueRejectedDriverEvent(store.GetORM(), id);
  // The reason is deleted only after the row really went back to pending, so an event that stays
  // rejected keeps its reason.
  if (done && HasRejectionTable(db))
    db.Execute("DELETE FROM UploadRejection WHERE EventTable = '" + std::string(name) +
               "' AND EventID = " + std::to_string(id));
  return done;
}

}  // namespace courio
