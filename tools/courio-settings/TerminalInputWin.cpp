#include <windows.h>

#include "TerminalInput.hpp"

namespace courio {
// A console window answers GetConsoleMode; a pipe or a file does not.
bool StdinIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool SetStdinEcho(bool on) {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(input, &mode)) return false;
  mode = on ? (mode | ENABLE_ECHO_INPUT) : (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  return ::SetConsoleMode(input, mode) != 0;
}
}  // namespace courio
