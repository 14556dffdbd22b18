/*
 * Runs the driver actions behind a local socket server: Start builds one shared
 * TCourioServiceActions and its routes, and hands the socket server a dispatch callback that
 * answers each request through those routes and logs it. The server and the actions are kept only
 * once the socket server has started. Stop stops the socket server before releasing both.
 */
#include "actions/implCourioSvcActionServer.hpp"

#include "actions/ActionRoutes.hpp"
#include "common/di/clsDIFactory.hpp"
#include "common/log/LogFacility.hpp"
#include "common/util/HomeFolder.hpp"

namespace courio {
namespace {

// Request text for the log: bounded, without line breaks or other controls.
std::string Printable(const std::string& text) {
  // Keeps at most 200 characters and turns every byte below 0x20 (tab, CR, LF and the rest) into
  // '?', so each request logs on one line.
  std::string out = text.substr(0, 200);
  for (char& ch : out)
    if (static_cast<unsigned char>(ch) < 0x20) ch = '?';
  return out;
}

}  // namespace

std::string TCourioServiceActionServer::SocketPath() { return ActionEndpointPath(HomeFolder()); }

TCourioServiceActionServer::~TCourioServiceActionServer() { Stop(); }

bool TCourioServiceActionServer::Start() {
  // A second Start while serving does nothing and reports success.
  if (server_) return true;
  auto actions = std::make_shared<TCourioServiceActions>();
  auto routes = CourioActionRoutes(*actions);
  auto server = std::make_unique<TActionSocketServer>(
      SocketPath(), [actions, routes](const TActionRequest& request) {
        TActionAnswer answer = DispatchAction(routes, request);
        Log(answer.status == 200 ? TLogLevel::Info : TLogLevel::Warning,
            "[TCourioServiceActionServer] % % : %", {Printable(request.method), Printable(request.url), answer.status});
        return answer;
      });
  // On false the local server and actions are dropped and the fields stay empty, so a later Start
  // tries again.
  if (!server->Start()) {
    Log(TLogLevel::Warning, "[TCourioServiceActionServer.Start] Another service already serves % : nothing served here",
        {SocketPath()});
    return false;
  }
  Log(TLogLevel::Info, "[TCourioServiceActionServer.Start] Serving %", {SocketPath()});
  actions_ = std::move(actions);
  server_ = std::move(server);
  return true;
}

void TCourioServiceActionServer::Stop() {
  if (server_) server_->Stop();
  server_.reset();
  actions_.reset();
}

void RegisterCourioServiceActionServer(IPlinthDI& di) {
  di.AddFactory(ICourioServiceActionServer::IID, MakeFactory<TCourioServiceActionServer>());
}
void UnregisterCourioServiceActionServer(IPlinthDI& di) { di.RemoveFactory(ICourioServiceActionServer::IID); }

}  // namespace courio
