#pragma once
// The option every listening socket of the service gets: its address can be
// bound again at once after a restart, but never by a second listener while
// the first holds it (SO_REUSEADDR on POSIX, ListenSocketPosix.cpp;
// SO_EXCLUSIVEADDRUSE on Windows, ListenSocketWin.cpp).

#include <cstdint>

namespace courio {

// `socket` is the platform's socket (a file descriptor or a SOCKET).
void ReserveListenAddress(intptr_t socket);

}  // namespace courio
