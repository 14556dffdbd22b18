#pragma once
// The status summary a technician reads: the workers' passes and errors, the
// event queues, whether the POS and the cloud answer, rejected events; and
// the one-line health verdict and the Prometheus text made from it. The
// status page, /healthz, /metrics and `CourioSvc status` all show this one
// summary.
//
// Live state comes from the status board's snapshot; the queues and the
// rejected events from the local store. Without a live board (the service
// is not running) the workers' progress comes from their settings rows.
//
// Thread-safe (no shared state); store reads take the store's lock.
// Failure: a store that cannot be read throws (ESQLiteError).

#include <string>

#include "common/status/intfStatusBoard.hpp"
#include "common/util/Json.hpp"
#include "store/SQLiteDatabase.hpp"

namespace courio {

// The summary as JSON:
//   "StartedAt", "Live" (true with a board),
//   "Health": {"Ok": bool, "Text": "ok" | "degraded: <why>" | "unknown: ..." (no snapshot),
//              "States": the same naming the peers' states only, without the errors' text},
//   "Components": [{"Name", "LastPass", "LastSuccess", "LastError", "LastErrorAt", "ErrorRepeats",
//                   "Passes", "Failures", "BusySeconds", "Progress": [{"Key", "Value"}]}],
//   "Queues": [{"Table", "Pending", "Sent", "Rejected", "OldestPendingSeconds", "SentLastHour"}],
//   "Peers": [{"Name", "State" ("reachable" | "unreachable" | "unknown"), "Since", "LastError", "LastErrorAt"}],
//   "Uploads": [{"Answer", "Count"}],
//   "Rejected": [ see RejectedEvents ],
//   "Skipped": [{"InvoiceNum", "Reason", "FirstSeen", "LastTried", "Tries", "State" ("waiting" | "skipped")}]
// Times are local "yyyy-mm-ddThh:nn:ss" texts ("" for never).
// `snapshot` null: no live state (components from the settings rows).
TJson StatusReport(TSQLiteDatabase& store, const TStatusSnapshot* snapshot, TDateTime now);

// The Prometheus text exposition of a live summary (format 0.0.4).
std::string MetricsText(const TJson& report, const TStatusSnapshot& snapshot);

// A plain-text rendering for a terminal.
std::string StatusText(const TJson& report);

}  // namespace courio
