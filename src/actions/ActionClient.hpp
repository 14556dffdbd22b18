#pragma once
// The client side of the local endpoint (a Unix socket on POSIX, the named
// pipe on Windows: ActionClientPosix.cpp, ActionClientWin.cpp): one request,
// one answer.
//
// Failure: raises std::runtime_error when nothing serves the socket, when the
// answer does not arrive within `timeout` or is not a valid answer frame.

#include <chrono>
#include <string>

#include "actions/ActionFrames.hpp"

namespace courio {

TActionAnswer CallActionSocket(const std::string& socketPath, const TActionRequest& request,
                               std::chrono::milliseconds timeout);

// `CourioSvc call METHOD`: calls service/CourioServiceActions.METHOD on the
// socket of the home folder, prints the answer's body on stdout (an error
// answer's on stderr) and returns the exit status: 0 only for a 200 answer.
int RunActionCall(const std::string& method, const std::string& socketPath);

}  // namespace courio
