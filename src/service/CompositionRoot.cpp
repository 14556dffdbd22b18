/*
 * Builds and tears down the process-wide container. InitialiseUnits creates a TPlinthDI, publishes
 * it, registers each component factory and the single log manager, then attaches the debug and
 * file log modules. FinaliseUnits unregisters in reverse order and then clears the global log
 * manager and the container. ServiceLogConfig names the log files after the executable and the
 * host, under the home folder.
 */
#include "service/CompositionRoot.hpp"

#include <filesystem>
#include <memory>

#include "common/util/Process.hpp"
#include "actions/implCourioSvcActionServer.hpp"
#include "common/util/HomeFolder.hpp"
#include "common/di/implDI.hpp"
#include "common/log/implLogManager.hpp"
#include "cloud/intfCourioAPI.hpp"
#include "common/posdb/implDBManagerPlinth.hpp"
#include "common/registry/implPlinthRegistry.hpp"
#include "common/rest/intfRestClient.hpp"
#include "common/status/StatusBoard.hpp"
#include "pos/implPlinthAttend.hpp"
#include "pos/implPlinthInvoices.hpp"
#include "service/implCourioBackend.hpp"
#include "trackers/implCourioEventTrackerNewInvoice.hpp"
#include "trackers/implCourioEventTrackerDriverAssigned.hpp"
#include "trackers/implCourioEventTrackerDriverEvents.hpp"
#include "trackers/implCourioEventTrackerRemoteChanges.hpp"
#include "trackers/implCourioEventTrackerRemoteDriverChanges.hpp"
#include "trackers/implCourioEventTrackerCollectToDelivery.hpp"
#include "trackers/implCourioEventTrackerDeliveryToCollect.hpp"
#include "trackers/implCourioEventTrackerInvoiceOverring.hpp"
#include "uploader/implEventUploader.hpp"
#include "store/clsCourioData.hpp"

namespace courio {

TLogConfig ServiceLogConfig(const std::string& home) {
  // The stem drops the folder and the extension. For an executable "/opt/courio/CourioSvc" on host
  // "pos1" the base name is "CourioSvc (pos1)".
  std::string exe = std::filesystem::path(ExecutablePath()).stem().string();
  if (exe.empty()) exe = "CourioSvc";
  TLogConfig config;
  config.folder = home;
  config.baseName = exe + " (" + HostName() + ")";
  // The folder path is joined as plain text, so archives land in "Logs/" right after the home
  // text.
  config.archiveFolder = home + "Logs/";
  return config;
}

void RegisterComponents(IPlinthDI& di) {
  // First, so every component made later finds it.
  RegisterStatusBoard(di);
  RegisterDBManagerPlinth(di);
  RegisterPlinthRegistry(di);
  RegisterRestClient(di);
  // The log manager is the one instance registered at start-up.
  auto manager = std::make_shared<TLogManagerPlinth>();
  SetLogManager(manager);
  di.AddInstance<ILogManager>(manager);
  RegisterCourioAPI(di);
  RegisterCourioDataStore(di);
  RegisterCourioServiceActionServer(di);
  RegisterCourioBackend(di);
  RegisterNewInvoiceTracker(di);
  RegisterCourioEventUploader(di);
  RegisterRemoteChangesTracker(di);
  RegisterDriverAssignedTracker(di);
  RegisterRemoteDriverChangesTracker(di);
  RegisterDriverEventsTracker(di);
  RegisterPlinthInvoices(di);
  RegisterPlinthAttend(di);
  // The last three trackers, in this order.
  RegisterCollectToDeliveryTracker(di);
  RegisterDeliveryToCollectTracker(di);
  RegisterInvoiceOverringTracker(di);
}

// Reverse order. The database manager, the registry reader and the log
// manager stay registered until the container goes.
void UnregisterComponents(IPlinthDI& di) {
  UnregisterInvoiceOverringTracker(di);
  UnregisterDeliveryToCollectTracker(di);
  UnregisterCollectToDeliveryTracker(di);
  UnregisterPlinthAttend(di);
  UnregisterPlinthInvoices(di);
  UnregisterDriverEventsTracker(di);
  UnregisterRemoteDriverChangesTracker(di);
  UnregisterDriverAssignedTracker(di);
  UnregisterRemoteChangesTracker(di);
  UnregisterCourioEventUploader(di);
  UnregisterNewInvoiceTracker(di);
  UnregisterCourioBackend(di);
  UnregisterCourioServiceActionServer(di);
  UnregisterCourioDataStore(di);
  UnregisterCourioAPI(di);
  UnregisterRestClient(di);
  UnregisterStatusBoard(di);
}

void InitialiseUnits() {
  auto container = std::make_shared<TPlinthDI>();
  SetPlinthDI(container);
  RegisterComponents(*container);

  // The two log modules attach themselves to the registered log manager,
  // the debug module first.
  std::shared_ptr<ILogManager> manager;
  // Modules are attached only when the container resolves the manager; otherwise the manager has
  // none.
  if (container->Resolve(manager)) {
    manager->AddModule(std::make_shared<TLogModuleDebug>());
    manager->AddModule(std::make_shared<TLogModuleSimpleFile>(ServiceLogConfig(HomeFolder())));
  }
}

void FinaliseUnits() {
  // Without a published container only the globals are cleared. The log manager goes before the
  // container.
  if (auto container = PlinthDIPtr()) UnregisterComponents(*container);
  SetLogManager(nullptr);
  SetPlinthDI(nullptr);
}

}  // namespace courio
