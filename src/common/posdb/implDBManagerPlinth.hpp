#pragma once
// TDBManagerPlinth: the POS database manager. Connect reads the connection
// string from the registry (a fresh IPlinthRegistry from the container) and
// opens the connection; while that string is empty, every Open reads the
// registry again, so a registry file fixed meanwhile is picked up without a
// restart. Everything else is TDBManagerODBC.
//
// Registered as the named factory "plinth" for IDBManager; each user makes
// its own instance (its own connection).

#include "common/posdb/clsDBManagerODBC.hpp"
#include "common/di/intfDI.hpp"

namespace courio {

class TDBManagerPlinth final : public TDBManagerODBC {
 public:
  TDBManagerPlinth() = default;
  // Throws EAssertionFailed "Plinth Registry not found" without a registry
  // reader in the container; the open's failure otherwise.
  void Connect() override;
  // Reads the registry first while the connection string is empty.
  void Open() override;
  // Where the connection goes, for the log: the registry file, the server
  // and the database, and the connection string with its password masked.
  std::string Describe() const;

 private:
  void ReadRegistry();

  std::string registryFile_;  // as last read; empty before the first read
};

void RegisterDBManagerPlinth(IPlinthDI& di);
void UnregisterDBManagerPlinth(IPlinthDI& di);

}  // namespace courio
