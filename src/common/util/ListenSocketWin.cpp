#include "common/util/ListenSocket.hpp"

#include <winsock2.h>

namespace courio {

// Windows' SO_REUSEADDR would let another process take over the port.
void ReserveListenAddress(intptr_t socket) {
  BOOL yes = TRUE;
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
             sizeof yes);
}

}  // namespace courio
