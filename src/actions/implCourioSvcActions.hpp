#pragma once
// TCourioServiceActions: makes the cloud's driver list match the POS's active
// delivery drivers.
//  - UploadAllDrivers creates every POS driver the cloud does not know yet
//    (Driver_Add with "PLINTH_<EmpNum>") and attaches it to the store
//    (StoreDrivers_Add); each employee number at most once per call.
//  - UploadAllPasswords sends the password hash of every POS driver the cloud
//    knows (Driver_UpdatePassword).
// A cloud driver is "known" when its external id, without "PLINTH_", equals
// the POS employee number (letter case ignored).
//
// Failure: both raise when a driver list cannot be read (cloud or POS
// unreachable, an answer that is not a list) and, after trying every driver,
// when any driver could not be created, attached or updated: a call that left
// work undone never reports success. No active POS drivers is an empty list.
//
// Thread-safety: calls are serialised on an internal lock (one call at a
// time); each call makes its own cloud clients and POS connection.

#include <cstdint>
#include <mutex>
#include <string>

#include "actions/intfCourioSvcActions.hpp"
#include "cloud/intfCourioAPI.hpp"
#include "common/util/Json.hpp"

namespace courio {

class TCourioServiceActions final : public ICourioServiceActions {
 public:
  int32_t UploadAllDrivers() override;
  int32_t UploadAllPasswords() override;

  // The lists of the last call (tests).
  const TJson& CloudDrivers() const { return cloudDrivers; }
  const TJson& PlinthDrivers() const { return plinthDrivers; }
  bool IsCourioDriver(const std::string& empNum) const;

 private:
  void LoadSettings();
  void LoadCourioDrivers();
  void LoadPlinthDrivers();
  void UploadDriverToCourio(const std::string& empNum);
  ICourioAPIPtr MakeAPI() const;

  std::mutex callLock_;  // one call at a time: the fields below belong to it
  std::string url;
  std::string user;
  std::string password;
  int32_t storeId = 0;
  TJson cloudDrivers;
  TJson plinthDrivers;
};

}  // namespace courio
