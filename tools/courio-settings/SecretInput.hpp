#pragma once
#include <string>

namespace courio {
// One line of standard input; on a terminal (a console window on Windows)
// after the prompt, without echo. A trailing CR is dropped. False when there
// is no line or it is empty.
bool ReadSecret(const std::string& prompt, std::string& secret);
}  // namespace courio
