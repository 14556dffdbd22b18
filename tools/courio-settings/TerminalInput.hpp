#pragma once
// Standard input as a terminal (a console window on Windows): the one part of
// reading a password that differs between the platforms.

namespace courio {
// True when standard input is a terminal, not a pipe or a file.
bool StdinIsTerminal();
// Turns the terminal's echo of what is typed on or off; false when it could
// not (standard input is no terminal).
bool SetStdinEcho(bool on);
}  // namespace courio
