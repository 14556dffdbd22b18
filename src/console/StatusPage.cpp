// The console's status page, the put-back of a rejected event, /healthz and
// /metrics. All read one summary (StatusReport) built from the status board
// and the local store.
#include "common/log/LogFacility.hpp"
#include "common/status/StatusBoard.hpp"
#include "common/util/StrUtils.hpp"
#include "console/StatusReport.hpp"
#include "console/URLTools.hpp"
#include "console/implCourioHTTP.hpp"
#include "store/EventQueue.hpp"
#include "store/UploadRejections.hpp"

namespace courio {

void TCourioHTTP::SetStatusBoard(IStatusBoardPtr board) {
  std::lock_guard lock(storeMutex_);
  board_ = std::move(board);
}

IStatusBoardPtr TCourioHTTP::Board() const {
  std::lock_guard lock(storeMutex_);
  return board_;
}

TJson TCourioHTTP::Report() {
  IStatusBoardPtr board = Board();
  auto store = Store();
  if (!board) return StatusReport(store->GetDatabase(), nullptr, Now());
  TStatusSnapshot snapshot = board->Snapshot();
  return StatusReport(store->GetDatabase(), &snapshot, Now());
}

std::string TCourioHTTP::Handle_Status(const TConsoleRequest& request) {
  TJson message = nullptr;
  TURLTools url;
  url.Parse(request.url);
  if (url.Segments.size() >= 3 && SameText(url.Segments[2], "putback")) {
    // Only a POST changes anything (a link or a prefetch must not); the
    // cross-site rule has already been applied to it.
    if (!SameText(request.method, "POST")) throw std::runtime_error("Putting an event back needs the page's button");
    TURLTools form;
    form.Parse(request.body);
    std::string table = form.Param("table");
    long long id = 0;
    if (!TryParseInt64(form.Param("id"), id)) throw std::runtime_error("No event number given");
    bool done = PutRejectedEventBack(*Store(), table, id);
    if (done) {
      Log(TLogLevel::Info, "[TCourioHTTP.Handle_Status] % % put back in the queue", {table, id});
      message = table + " " + std::to_string(id) + " is back in the queue.";
    } else {
      Log(TLogLevel::Warning, "[TCourioHTTP.Handle_Status] % % is not a rejected event; nothing put back", {table, id});
      message = table + " " + std::to_string(id) + " is not a rejected event: nothing changed.";
    }
  }
  if (url.Segments.size() >= 3 && SameText(url.Segments[2], "retry")) {
    if (!SameText(request.method, "POST")) throw std::runtime_error("Trying an invoice again needs the page's button");
    TURLTools form;
    form.Parse(request.body);
    long long invoice = 0;
    if (!TryParseInt64(form.Param("invoice"), invoice)) throw std::runtime_error("No invoice number given");
    if (RetrySkippedInvoice(Store()->GetORM(), invoice)) {
      Log(TLogLevel::Info, "[TCourioHTTP.Handle_Status] Invoice % is tried again at the next pass", {invoice});
      message = "Invoice " + std::to_string(invoice) + " is tried again at the next pass.";
    } else {
      message = "Invoice " + std::to_string(invoice) + " is not waiting or skipped: nothing changed.";
    }
  }
  TJson data = Report();
  // Templates test sections: false, "false" and "" are all shown, only
  // null and empty lists are skipped.
  auto flag = [](bool on) { return on ? TJson(true) : TJson(nullptr); };
  auto dropEmpty = [](TJson& rows, const char* key) {
    for (auto& row : rows)
      if (JsonAsText(row[key]).empty()) row[key] = nullptr;
  };
  dropEmpty(data["Components"], "LastError");
  dropEmpty(data["Peers"], "LastError");
  data["Message"] = message;
  data["Live"] = flag(JsonAsBool(data["Live"]));
  data["HealthText"] = data["Health"]["Text"];
  data["HasUploads"] = flag(!data["Uploads"].empty());
  data["HasRejected"] = flag(!data["Rejected"].empty());
  data["HasSkipped"] = flag(!data["Skipped"].empty());
  return RenderView("status.html", data);
}

void TCourioHTTP::Handle_Health(TConsoleResponse& response) {
  // Anyone may ask: the answer names states only, never an error's text
  // (which holds host names, logins and file paths).
  TJson report;
  try {
    report = Report();
  } catch (const std::exception&) {
    report = {{"Health", {{"Ok", false}, {"States", "degraded: the local store cannot be read"}}}};
  }
  bool ok = JsonAsBool(report["Health"]["Ok"]);
  response.status = ok ? 200 : 503;
  response.contentType = "text/plain; charset=UTF-8";
  response.headers.emplace_back("Cache-Control", "no-store");
  response.body = JsonAsText(report["Health"]["States"]) + "\n";
}

void TCourioHTTP::Handle_Metrics(TConsoleResponse& response) {
  IStatusBoardPtr board = Board();
  TStatusSnapshot snapshot = board ? board->Snapshot() : TStatusSnapshot{};
  auto store = Store();
  TJson report = StatusReport(store->GetDatabase(), &snapshot, Now());
  response.status = 200;
  response.contentType = "text/plain; version=0.0.4; charset=utf-8";
  response.headers.emplace_back("Cache-Control", "no-store");
  response.body = MetricsText(report, snapshot);
}

}  // namespace courio
