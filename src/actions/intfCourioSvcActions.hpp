#pragma once
// Folder actions: driver synchronisation and the local socket that serves it.
// May use: store, cloud, common. Dependencies point downward only:
// service -> trackers, uploader, actions, console -> pos, store, cloud -> common.
//
// ICourioServiceActions: the two remote-callable operations. Both return 0
// when the work is done and raise when it is not (the socket answers an error
// status then).
// ICourioServiceActionServer: serves ICourioServiceActions on the socket
// CourioSvc.sock in the home folder between Start and Stop.

#include <cstdint>
#include <memory>

#include "common/di/intfInterface.hpp"

namespace courio {

class ICourioServiceActions : public virtual IInterface {
 public:
  static constexpr TGUID IID = TGUID::Parse("{0D872A6E-03C0-4F17-8663-41379E97FB11}");
  virtual int32_t UploadAllDrivers() = 0;
  virtual int32_t UploadAllPasswords() = 0;
};
using ICourioServiceActionsPtr = std::shared_ptr<ICourioServiceActions>;

class ICourioServiceActionServer : public virtual IInterface {
 public:
  static constexpr TGUID IID = TGUID::Parse("{682FF57F-6550-4F22-A418-310B883F3D11}");
  // True when this process now serves the socket; false when another process
  // already does (then nothing is served here).
  virtual bool Start() = 0;
  virtual void Stop() = 0;
};
using ICourioServiceActionServerPtr = std::shared_ptr<ICourioServiceActionServer>;

}  // namespace courio
