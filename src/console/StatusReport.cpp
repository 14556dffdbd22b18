/*
 * Assembles the status summary as JSON, then renders it as Prometheus text or plain terminal text.
 * StatusReport takes worker, peer and upload data from the snapshot when one is given, and
 * otherwise from the Settings rows. It always reads the queue counts, rejected events and skipped
 * invoices from the store. The health verdict is derived only from peers whose state is
 * unreachable. MetricsText and StatusText only read a finished report, so StatusReport must run
 * first.
 */
#include "console/StatusReport.hpp"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "common/util/StrUtils.hpp"
#include "store/UploadRejections.hpp"

namespace courio {
namespace {

std::string TimeText(TDateTime t) { return t == 0 ? "" : DateTimeToIso(t); }

TJson Rows(TSQLiteDatabase& db, const std::string& sql) {
  TJson rows;
  // Text that does not parse, or that parses to something other than an array, yields an empty
  // array, so callers can iterate the result without checks.
  if (!TryParseJson(db.ExecuteJSON(sql), rows) || !rows.is_array()) return TJson::array();
  return rows;
}

// Progress values of a settings row or a live report: everything but the
// pass time, which has its own column.
TJson ProgressList(const TJson& value) {
  TJson list = TJson::array();
  // A value that is not a JSON object gives no progress entries; each member of an object becomes
  // a Key/Value pair with its value as text.
  if (!value.is_object()) return list;
  for (const auto& [key, v] : value.items()) list.push_back({{"Key", key}, {"Value", JsonAsText(v)}});
  return list;
}

TJson Queue(TSQLiteDatabase& db, const char* table, TDateTime now) {
  TJson q = {{"Table", table}, {"Pending", 0}, {"Sent", 0}, {"Rejected", 0}, {"OldestPendingSeconds", 0},
             {"SentLastHour", 0}};
  // The table name is pasted into the SQL, so it must be a fixed identifier; StatusReport only
  // passes the two queue table names.
  for (const auto& row : Rows(db, std::string("SELECT UploadStatus AS S, COUNT(*) AS N FROM ") + table +
                                      " GROUP BY UploadStatus")) {
    long long s = JsonAsInt(JsonGet(row, "S"));
    // Status 0, 1 and 2 count as pending, sent and rejected; rows with any other status are not
    // counted anywhere.
    const char* key = s == 0 ? "Pending" : s == 1 ? "Sent" : s == 2 ? "Rejected" : nullptr;
    if (key) q[key] = JsonAsInt(JsonGet(row, "N"));
  }
  TJson oldest = Rows(db, std::string("SELECT MIN(Timestamp) AS T FROM ") + table + " WHERE UploadStatus = 0");
  TDateTime t = 0;
  if (!oldest.empty() && TryIsoToDateTime(JsonAsText(JsonGet(oldest[0], "T")), t) && t > 0)
    q["OldestPendingSeconds"] = now > t ? SecondsBetween(now, t) : 0;
  TJson hour = Rows(db, std::string("SELECT COUNT(*) AS N FROM ") + table +
                            " WHERE UploadStatus = 1 AND UploadTimestamp >= " +
                            QuotedStr(DateTimeToIso(now - 1.0 / 24)));
  if (!hour.empty()) q["SentLastHour"] = JsonAsInt(JsonGet(hour[0], "N"));
  return q;
}

const char* StateText(int reachable) { return reachable == 1 ? "reachable" : reachable == 0 ? "unreachable" : "unknown"; }

std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Backslash, double quote and newline are escaped for a Prometheus label value: a"b becomes
    // a\"b, and a line break becomes the two characters \n.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

TJson StatusReport(TSQLiteDatabase& store, const TStatusSnapshot* snapshot, TDateTime now) {
  TJson report = TJson::object();
  report["Live"] = snapshot != nullptr;
  report["StartedAt"] = snapshot ? TimeText(snapshot->startedAt) : "";
  TJson components = TJson::array();
  TJson peers = TJson::array();
  TJson uploads = TJson::array();
  std::vector<std::string> degraded;
  // degraded carries each entry with the peer's error text for the page and the Text verdict;
  // unreachable keeps the same entry without it, for the States text that /healthz shows.
  std::vector<std::string> unreachable;  // the same, without the reasons
  if (snapshot) {
    for (const auto& c : snapshot->components)
      components.push_back({{"Name", c.name},
                            {"LastPass", TimeText(c.lastPass)},
                            {"LastSuccess", TimeText(c.lastSuccess)},
                            {"LastError", c.lastError},
                            {"LastErrorAt", TimeText(c.lastErrorAt)},
                            {"ErrorRepeats", c.errorRepeats},
                            {"Passes", c.passes},
                            {"Failures", c.failures},
                            {"BusySeconds", std::llround(c.busySeconds)},
                            {"Progress", ProgressList(c.progress)}});
    for (const auto& p : snapshot->peers) {
      peers.push_back({{"Name", p.name},
                       {"State", StateText(p.reachable)},
                       {"Since", TimeText(p.since)},
                       {"LastError", p.lastError},
                       {"LastErrorAt", TimeText(p.lastErrorAt)}});
      // Only a definite 0 degrades health; an unknown state, reported as anything other than 0 or
      // 1, leaves the verdict at ok.
      if (p.reachable == 0) {
        unreachable.push_back(p.name + " unreachable since " + TimeText(p.since));
        degraded.push_back(unreachable.back() + (p.lastError.empty() ? "" : " (" + p.lastError + ")"));
      }
    }
    for (const auto& [answer, count] : snapshot->uploads) uploads.push_back({{"Answer", answer}, {"Count", count}});
  } else {
    // Not running here: what the workers last wrote into their settings rows.
    for (const auto& row : Rows(store, "SELECT Name, Value FROM Settings ORDER BY ID")) {
      TJson value;
      if (!TryParseJson(JsonAsText(JsonGet(row, "Value")), value) || !value.is_object()) continue;
      if (JsonGet(value, "LastCheck").is_null() && JsonGet(value, "LastUpload").is_null()) continue;
      components.push_back({{"Name", JsonAsText(JsonGet(row, "Name"))},
                            {"LastPass", JsonAsText(JsonGet(value, "LastCheck"))},
                            {"LastSuccess", ""}, {"LastError", ""}, {"LastErrorAt", ""}, {"ErrorRepeats", 0},
                            {"Passes", 0}, {"Failures", 0}, {"BusySeconds", 0},
                            {"Progress", ProgressList(value)}});
    }
  }
  report["Components"] = components;
  report["Peers"] = peers;
  report["Uploads"] = uploads;
  TJson queues = TJson::array();
  {
    // The lock is held across every query of both queue tables, so no other holder of the store's
    // lock can change the counts between them.
    std::lock_guard lock(store.Mutex());
    for (const char* table : {"InvoiceEvent", "DriverEvent"}) queues.push_back(Queue(store, table, now));
  }
  report["Queues"] = queues;
  report["Rejected"] = RejectedEvents(store);
  // Invoices the new-invoice tracker could not build yet (0 waiting for late
  // data, 1 skipped and retried).
  TJson skipped = Rows(store,
                       "SELECT InvoiceNum, Reason, FirstSeen, LastTried, Tries, "
                       "CASE Status WHEN 0 THEN 'waiting' ELSE 'skipped' END AS State "
                       "FROM SkippedInvoice WHERE Status IN (0, 1) ORDER BY FirstSeen, InvoiceNum LIMIT 200");
  report["Skipped"] = skipped;
  // Without live state health is never Ok, so /healthz answers 503 rather than guessing; the early
  // return skips the peer-based verdict.
  if (!snapshot) {
    report["Health"] = {
        {"Ok", false}, {"Text", "unknown: no live state of the service"}, {"States", "unknown: no live state"}};
    return report;
  }
  auto join = [](const std::vector<std::string>& parts) {
    std::string text = "degraded: ";
    // Parts are joined with "; " after one prefix: peers A and B give "degraded: A ...; B ...".
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? "; " : "") + parts[i];
    return text;
  };
  // For a POS peer with reachable 0, since time t and error "timeout", Text is "degraded: POS
  // unreachable since t (timeout)" and States is the same without " (timeout)".
  report["Health"] = {{"Ok", degraded.empty()},
                      {"Text", degraded.empty() ? "ok" : join(degraded)},
                      {"States", unreachable.empty() ? "ok" : join(unreachable)}};
  return report;
}

std::string MetricsText(const TJson& report, const TStatusSnapshot& snapshot) {
  std::string out;
  // Each metric gets its HELP and TYPE lines once, before all of its samples.
  auto head = [&](const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  };
  auto line = [&](const std::string& name, const std::string& labels, long long value) {
    out += name + (labels.empty() ? "" : "{" + labels + "}") + " " + std::to_string(value) + "\n";
  };
  auto label = [](const char* name, const std::string& value) { return std::string(name) + "=\"" + Escaped(value) + "\""; };

  head("courio_process_start_time_seconds", "gauge", "Start time of the process since 1970 in seconds.");
  line("courio_process_start_time_seconds", "", snapshot.startedUnix);

  head("courio_queue_events", "gauge", "Events in the local store by table and upload status.");
  for (const auto& q : report["Queues"])
    for (const char* status : {"pending", "sent", "rejected"}) {
      std::string key = status;
      // The status label is lower case, but the report's keys are capitalised: "pending" is looked
      // up as "Pending".
      key[0] = static_cast<char>(key[0] - 'a' + 'A');
      line("courio_queue_events", label("table", JsonAsText(q["Table"])) + "," + label("status", status),
           JsonAsInt(JsonGet(q, key)));
    }
  head("courio_queue_oldest_pending_age_seconds", "gauge", "Age of the oldest pending event (0 when none).");
  for (const auto& q : report["Queues"])
    line("courio_queue_oldest_pending_age_seconds", label("table", JsonAsText(q["Table"])),
         JsonAsInt(q["OldestPendingSeconds"]));

  head("courio_passes_total", "counter", "Passes of each worker since the start.");
  for (const auto& c : snapshot.components) line("courio_passes_total", label("component", c.name), c.passes);
  head("courio_pass_failures_total", "counter", "Passes that ended with an error, per worker.");
  for (const auto& c : snapshot.components) line("courio_pass_failures_total", label("component", c.name), c.failures);

  head("courio_uploads_total", "counter", "Upload attempts by the class of the cloud's answer (none: no answer).");
  // All five answer classes are always written, with 0 for a class the snapshot has no count for,
  // so every series exists from the start.
  for (const char* answer : {"2xx", "3xx", "4xx", "5xx", "none"}) {
    auto it = snapshot.uploads.find(answer);
    line("courio_uploads_total", label("answer", answer), it == snapshot.uploads.end() ? 0 : it->second);
  }

  head("courio_pos_statements_total", "counter",
       "Statements sent to the POS, by the worker that sent them (other: the service's own and driver sync).");
  for (const auto& [component, count] : snapshot.posStatements)
    line("courio_pos_statements_total", label("component", component), count);

  head("courio_peer_up", "gauge", "1 when the POS or the cloud answers, 0 when not (absent while unknown).");
  for (const auto& p : snapshot.peers)
    if (p.reachable >= 0) line("courio_peer_up", label("peer", p.name), p.reachable);
  return out;
}

std::string StatusText(const TJson& report) {
  std::string out;
  // Empty values print as "-" so a missing time does not leave a gap in the line.
  auto text = [](const TJson& v) { return JsonAsText(v).empty() ? std::string("-") : JsonAsText(v); };
  out += "Health: " + JsonAsText(report["Health"]["Text"]) + "\n";
  if (JsonAsBool(report["Live"])) {
    out += "Started: " + text(report["StartedAt"]) + "\n";
  } else {
    out += "The service does not answer here: workers as last saved in the store.\n";
  }
  if (!report["Peers"].empty()) {
    out += "\nConnections:\n";
    for (const auto& p : report["Peers"])
      out += "  " + JsonAsText(p["Name"]) + ": " + JsonAsText(p["State"]) + " since " + text(p["Since"]) +
             (JsonAsText(p["LastError"]).empty() ? "" : "; last error " + text(p["LastErrorAt"]) + ": " +
                                                            JsonAsText(p["LastError"])) +
             "\n";
  }
  out += "\nQueues:\n";
  for (const auto& q : report["Queues"])
    out += "  " + JsonAsText(q["Table"]) + ": " + JsonAsText(q["Pending"]) + " pending (oldest " +
           JsonAsText(q["OldestPendingSeconds"]) + " s), " + JsonAsText(q["Sent"]) + " sent (" +
           JsonAsText(q["SentLastHour"]) + " in the last hour), " + JsonAsText(q["Rejected"]) + " rejected\n";
  out += "\nWorkers:\n";
  for (const auto& c : report["Components"]) {
    out += "  " + JsonAsText(c["Name"]) + ": last pass " + text(c["LastPass"]);
    // Success time and pass counts exist only in live state; from Settings rows they would all be
    // zero, so they are left out.
    if (JsonAsBool(report["Live"]))
      out += ", last success " + text(c["LastSuccess"]) + ", " + JsonAsText(c["Passes"]) + " passes, " +
             JsonAsText(c["Failures"]) + " failed";
    out += "\n";
    if (!JsonAsText(c["LastError"]).empty())
      out += "    last error " + text(c["LastErrorAt"]) + " (repeated " + JsonAsText(c["ErrorRepeats"]) +
             " times): " + JsonAsText(c["LastError"]) + "\n";
    for (const auto& p : c["Progress"]) out += "    " + JsonAsText(p["Key"]) + " = " + JsonAsText(p["Value"]) + "\n";
  }
  // The Skipped and Rejected sections appear only when they have rows, like the Connections
  // section.
  if (!report["Skipped"].empty()) {
    out += "\nInvoices not sent yet (try again from the status page):\n";
    for (const auto& r : report["Skipped"])
      out += "  invoice " + JsonAsText(r["InvoiceNum"]) + " " + JsonAsText(r["State"]) + " since " +
             text(r["FirstSeen"]) + ", " + JsonAsText(r["Tries"]) + " tries: " + text(r["Reason"]) + "\n";
  }
  if (!report["Rejected"].empty()) {
    out += "\nRejected events (put back from the status page):\n";
    for (const auto& r : report["Rejected"])
      out += "  " + JsonAsText(r["Table"]) + " " + JsonAsText(r["ID"]) + " (" + JsonAsText(r["Key"]) + ", type " +
             JsonAsText(r["EventType"]) + ", " + text(r["RejectedAt"]) + "): " + text(r["Reason"]) + "\n";
  }
  return out;
}

}  // namespace courio
