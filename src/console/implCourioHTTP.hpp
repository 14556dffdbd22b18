#pragma once
// TCourioHTTP: the admin web console. Made directly by the backend (not
// through the container); it listens from construction on, with 32 request
// threads, and answers every request with HandleRequest:
//   - a request naming a host the console does not serve is refused (421),
//     as is a method it does not know (405);
//   - every request needs the Basic credential (401 "Not allowed"
//     otherwise); the built-in credential counts only on a loopback
//     connection;
//   - a request other than GET/HEAD whose Origin (or, without one, Referer)
//     names another site than the Host it was sent to is refused with 403;
//   - these checks see the request line and headers only: a refused request's
//     body is never read; a body longer than 1 MiB is refused with 413 and no
//     page runs;
//   - /<any>/assets/<path>: a file under HTTP/Files (404 when missing or when
//     the path leaves that folder);
//   - /<any>/settings[/<row>], /<any>/database, /<any>/status: the pages,
//     inside main.html; POST /<any>/status/putback (table, id) puts a
//     rejected event back in the queue, POST /<any>/status/retry (invoice)
//     has a skipped invoice tried again at the next pass;
//   - /metrics: the Prometheus text of the status summary;
//   - /healthz, the one path without the credential: "ok" (200) or
//     "degraded: <peer> unreachable since <time>" (503), states only;
//   - anything else: main.html with empty content.
// An error while building a page is a 400 error page (and an exception line
// in the log); a template that cannot be had is a 500 (and an error line);
// the console and the store go on.
//
// Files: <root>/views/*.html (templates), <root>/Files/ (assets), where root
// is the home folder's HTTP/. A template or asset that is not there is taken
// from the copy built into the program.
//
// Statements of the pages run on the console's own connection to the store
// (TConsoleStatements), never on the one the trackers share.
//
// Threads: the owner (the backend's service thread) constructs, initialises,
// starts, stops and releases; requests run on the request threads. Stop ends
// accepting, interrupts a running console statement and joins every thread.
// Failure: a port that cannot be had, or a bad setting, is one error line; the
// console then stays off and the rest of the service runs on.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/status/intfStatusBoard.hpp"
#include "common/util/Json.hpp"
#include "console/ConnectionGate.hpp"
#include "console/ConsoleConfig.hpp"
#include "console/ConsoleStatements.hpp"
#include "console/ServedHosts.hpp"
#include "console/intfCourioHTTP.hpp"

namespace courio {

class TConsoleServer;

// A request as the console sees it.
struct TConsoleRequest {
  std::string url;      // as sent: path and query
  std::string method;
  std::string headers;  // one "Name: value" per line
  std::string body;
};

// An answer: a page or a file to send.
struct TConsoleResponse {
  int status = 200;
  std::string body;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string file;  // when set, the answer is this file's bytes
  // When `file` is not there: the built-in file of this path under HTTP/.
  std::string builtInFile;
};

class TCourioHTTP final : public ICourioHTTP {
 public:
  // The home folder's HTTP/ and the configured port, address and credential.
  TCourioHTTP();
  TCourioHTTP(std::string rootFolder, const TConsoleConfig& config);
  ~TCourioHTTP() override;
  TCourioHTTP(const TCourioHTTP&) = delete;
  TCourioHTTP& operator=(const TCourioHTTP&) = delete;

  void Initialise(ICourioDataStorePtr dataStore) override;
  void Start() override;
  void Stop() override;

  bool Listening() const { return listening_; }
  // The port actually listened on (useful with port 0); 0 when off.
  int Port() const { return port_; }
  const std::string& RootFolder() const { return rootFolder_; }

  // `connection` is where the request arrived; without one, a loopback
  // connection.
  int HandleRequest(const TConsoleRequest& request, TConsoleResponse& response,
                    const TConnectionInfo* connection = nullptr);
  // Whether the console answers a request, from its line and headers alone
  // (its body is not read yet): false with `refusal` filled when not.
  bool Admit(const TConsoleRequest& request, const TConnectionInfo& connection, TConsoleResponse& refusal) const;
  bool IsAuthorised(const std::string& headers) const;
  std::string RenderView(const std::string& name, const TJson& data) const;
  std::string Handle_DatabaseQuery(const TConsoleRequest& request);
  std::string Handle_Settings(const TConsoleRequest& request);
  std::string Handle_Status(const TConsoleRequest& request);
  void Handle_Health(TConsoleResponse& response);
  void Handle_Metrics(TConsoleResponse& response);
  // The live state the status page shows; Initialise takes the process's
  // board, tests may set their own. Without one the page shows the store only.
  void SetStatusBoard(IStatusBoardPtr board);

  // Connections open right now (for tests).
  size_t OpenConnections() const;

  // The twelve settings rows the settings page lists.
  static const std::vector<std::string>& SettingsNames();
  // A statement may run this long before it is interrupted.
  static constexpr std::chrono::seconds kStatementTimeLimit{30};

 private:
  void Listen(const TConsoleConfig& config);
  ICourioDataStorePtr Store() const;
  IStatusBoardPtr Board() const;
  // The status summary (StatusReport) of the store and the board.
  TJson Report();
  // HTML of the result table for rows of a query.
  static std::string ResultTable(const TJson& rows);

  // The console's statements on the store, with its own connection.
  TConsoleStatements& Statements();

  std::string rootFolder_;
  // Set before the server starts, then read-only.
  std::string credential_;
  bool builtInCredential_ = true;
  TServedHosts hosts_;
  std::unique_ptr<TConsoleServer> server_;
  std::thread acceptThread_;
  bool listening_ = false;
  int port_ = 0;
  std::atomic<bool> stopping_{false};

  mutable std::mutex storeMutex_;
  ICourioDataStorePtr dataStore_;                    // guarded by storeMutex_
  IStatusBoardPtr board_;                            // guarded by storeMutex_
  std::unique_ptr<TConsoleStatements> statements_;  // guarded by storeMutex_
};

}  // namespace courio
