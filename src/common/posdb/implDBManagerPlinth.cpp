/*
 * Connect always rereads the registry for the connection string before opening through the ODBC
 * engine; Open rereads only while that string is blank; Describe builds a log line from whatever
 * source was last read.
 */
#include "common/posdb/implDBManagerPlinth.hpp"

#include "common/di/clsDIFactory.hpp"
#include "common/posdb/ConnectionString.hpp"
#include "common/registry/implPlinthRegistry.hpp"
#include "common/registry/intfPlinthRegistry.hpp"
#include "common/util/Errors.hpp"
#include "common/util/StrUtils.hpp"

namespace courio {

void TDBManagerPlinth::ReadRegistry() {
  IPlinthRegistryPtr registry;
  Assert(PlinthDI().CreateInstance(registry), "Plinth Registry not found", "implDBManagerPlinth", 85);
  // Only the concrete reader can name its file or key, so any other IPlinthRegistry implementation
  // is described generically.
  auto file = std::dynamic_pointer_cast<TPlinthRegistry>(registry);
  registryFile_ = file ? file->Source() : "the registry";
  SetConnectionString(registry->GetConnectionString());
}

void TDBManagerPlinth::Connect() {
  ReadRegistry();
  TDBManagerODBC::Open();
}

void TDBManagerPlinth::Open() {
  // A string holding only whitespace counts as blank, so it triggers a fresh read before the open
  // is tried.
  if (Trim(ConnectionString()).empty()) ReadRegistry();
  TDBManagerODBC::Open();
}

std::string TDBManagerPlinth::Describe() const {
  if (registryFile_.empty()) return "";  // no registry read yet
  if (Trim(ConnectionString()).empty()) return registryFile_ + " holds no MSDE-ConnectionString";
  return registryFile_ + ": " + DescribeConnectionTarget(ConnectionString()) + " (" +
         MaskConnectionString(ConnectionString()) + ")";
}

void RegisterDBManagerPlinth(IPlinthDI& di) {
  di.AddNamedFactory(IDBManager::IID, "plinth", MakeFactory<TDBManagerPlinth>());
}

void UnregisterDBManagerPlinth(IPlinthDI& di) { di.RemoveNamedFactory(IDBManager::IID, "plinth"); }

}  // namespace courio
