#pragma once
// Why the uploader gave an event up (UploadStatus 2), kept beside the event
// tables so a technician sees the reason long after the log line rotated
// away, and the way back: putting a rejected event back in the queue.
//
// The table UploadRejection(EventTable, EventID, Reason, RejectedAt) is made
// at the first rejection, so a store that never rejected anything keeps
// exactly its four tables.
//
// Thread-safety: each call is one statement (or one transaction) under the
// connection's lock. Failure: ESQLiteError.

#include <string>

#include "common/util/Json.hpp"
#include "store/SQLiteDatabase.hpp"
#include "store/intfCourioDataStore.hpp"

namespace courio {

// Notes (or replaces) the reason for an event of "InvoiceEvent" or "DriverEvent".
void RecordRejection(TSQLiteDatabase& db, const std::string& table, long long id, const std::string& reason);

// The rejected events of both tables, oldest first: objects with "Table",
// "ID", "Key" (invoice number or employee number), "EventType", "Timestamp",
// "RejectedAt" (the row's UploadTimestamp) and "Reason" ("" when none was kept).
TJson RejectedEvents(TSQLiteDatabase& db, int limit = 200);

// Sets a rejected event back to pending (the queue's own requeue, which
// wakes the uploader) and forgets its reason. False when there is no such
// rejected event (already put back, never rejected, or an unknown table).
bool PutRejectedEventBack(ICourioDataStore& store, const std::string& table, long long id);

}  // namespace courio
