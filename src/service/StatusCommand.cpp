/*
 * Implements the status command. It requires the store CourioSvc.db3 in the home folder and asks
 * the running service for its live board over the action socket. It then opens the store, as the
 * store's owner when run as root, and prints the report with or without that live board.
 */
#include "service/StatusCommand.hpp"

#include <cstdio>
#include <filesystem>

#include "actions/ActionClient.hpp"
#include "actions/ActionSocketServer.hpp"
#include "common/status/intfStatusBoard.hpp"
#include "console/StatusReport.hpp"
#include "service/ServiceHost.hpp"
#include "store/SQLiteDatabase.hpp"

namespace courio {
namespace {

constexpr std::chrono::seconds kAnswerWait{5};

// The live board of the running service, or false when none answers.
bool LiveSnapshot(const std::string& home, TStatusSnapshot& snapshot) {
  try {
    TActionAnswer answer = CallActionSocket(ActionEndpointPath(home), {"service/Status", "GET", "", ""}, kAnswerWait);
    TJson body;
    // A transport error, a non-200 answer or a body that is not a JSON object all mean no live
    // board; the report then goes without it.
    if (answer.status != 200 || !TryParseJson(answer.body, body) || !body.is_object()) return false;
    snapshot = SnapshotFromJson(body);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int RunStatusCommand(const std::string& home) {
  const std::string file = home + "CourioSvc.db3";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    std::fprintf(stderr, "CourioSvc status: there is no store %s (is --home the service's home folder?)\n",
                 file.c_str());
    return 1;
  }
  TStatusSnapshot snapshot;
  // The service is asked before ActAsOwnerOf runs, so the socket call is made under the caller's
  // own identity.
  bool live = LiveSnapshot(home, snapshot);
  if (!ActAsOwnerOf(file)) {
    std::fprintf(stderr, "CourioSvc status: cannot read %s as its owner\n", file.c_str());
    return 1;
  }
  try {
    TSQLiteDatabase store(file);
    std::string text = StatusText(StatusReport(store, live ? &snapshot : nullptr, Now()));
    std::fputs(text.c_str(), stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "CourioSvc status: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace courio
