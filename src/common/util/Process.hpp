#pragma once
// Facts about the running process and its machine, and the files only the
// service may read. One declaration, two implementations chosen by the build:
// ProcessPosix.cpp and ProcessWin.cpp.
//
// Thread-safety: every function may be called from any thread.
// Failure: none raises; a fact that cannot be found reads as a fallback text.

#include <string>
#include <vector>

namespace courio {

// The running executable's full path ("CourioSvc" when unknown).
std::string ExecutablePath();
// The computer's name ("localhost" when unknown).
std::string HostName();
// The account the process runs as ("?" when unknown).
std::string UserName();
// The operating system's name, release and machine, for the log header.
std::string OsDescription();
long long ProcessId();
// True when the process's standard error is an interactive terminal or console.
bool StderrIsTerminal();
// Every environment variable as "NAME=value" (UTF-8).
std::vector<std::string> EnvironmentEntries();

// Creates `path` as an empty file readable and writable by the service only
// (mode 0600 on POSIX; on Windows an ACL for SYSTEM, the administrators and
// the process's own account). False when the file already exists.
bool CreatePrivateFile(const std::string& path);
// Narrows an existing file of ours the same way (files left wider by an
// earlier version). Does nothing to a file that is missing or not ours.
void MakeFilePrivate(const std::string& path);

}  // namespace courio
