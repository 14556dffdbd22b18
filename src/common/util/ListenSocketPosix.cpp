/*
 * Sets SO_REUSEADDR on a POSIX socket. A failing setsockopt is ignored.
 */
#include "common/util/ListenSocket.hpp"

#include <sys/socket.h>

namespace courio {

void ReserveListenAddress(intptr_t socket) {
  int yes = 1;
  setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace courio
