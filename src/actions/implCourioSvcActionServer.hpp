#pragma once
// TCourioServiceActionServer: serves one shared TCourioServiceActions on the
// socket CourioSvc.sock in the home folder, with the routes of
// CourioActionRoutes, between Start and Stop. Calls run one at a time on the
// socket's serving thread.
//
// Start returns false (and serves nothing) when another process already
// serves the socket of this home folder. Stop waits for a call in progress.

#include <memory>
#include <string>

#include "actions/ActionSocketServer.hpp"
#include "actions/implCourioSvcActions.hpp"
#include "actions/intfCourioSvcActions.hpp"
#include "common/di/intfDI.hpp"

namespace courio {

class TCourioServiceActionServer final : public ICourioServiceActionServer {
 public:
  ~TCourioServiceActionServer() override;
  bool Start() override;
  void Stop() override;

  // The socket of the current home folder.
  static std::string SocketPath();

 private:
  std::shared_ptr<TCourioServiceActions> actions_;
  std::unique_ptr<TActionSocketServer> server_;
};

// Adds / removes the server's factory (by interface id, no name).
void RegisterCourioServiceActionServer(IPlinthDI& di);
void UnregisterCourioServiceActionServer(IPlinthDI& di);

}  // namespace courio
