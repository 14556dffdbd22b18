/*
 * Reads the process facts through wide-character Win32 calls and narrows them with Narrow, using
 * the same fallback texts as the POSIX side. Each private-file call builds a TPrivateSecurity.
 * CreatePrivateFile passes its attributes to CreateFileW, and MakeFilePrivate writes its DACL onto
 * the file as a protected DACL, which drops inherited entries.
 */
#include "common/util/Process.hpp"

#include <windows.h>
#include <aclapi.h>
#include <io.h>

#include <cstdio>

#include "common/util/WinSecurity.hpp"
#include "common/util/WinText.hpp"

namespace courio {

std::string ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    // A truncated result returns the buffer size, so n equal to the size sends the loop round
    // again with double the room: 260, then 520, and so on.
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return "CourioSvc";
    if (n < path.size()) {
      path.resize(n);
      return Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

std::string HostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size) || size == 0) return "localhost";
  return Narrow(std::wstring_view(name, size));
}

std::string UserName() {
  wchar_t name[257] = {};
  DWORD size = 257;
  // On success the size counts the terminating NUL, hence size - 1. A size of 1 or less means an
  // empty name.
  if (!GetUserNameW(name, &size) || size <= 1) return "?";
  return Narrow(std::wstring_view(name, size - 1));
}

std::string OsDescription() {
  // GetVersionEx lies to programs without a manifest; RtlGetVersion does not.
  using TRtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  auto rtlGetVersion = reinterpret_cast<TRtlGetVersion>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  // When RtlGetVersion cannot be found, info stays zeroed and the text reads "Windows 0.0.0". The
  // machine part is a fixed text, not a query.
  if (rtlGetVersion) rtlGetVersion(&info);
  return "Windows " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
         std::to_string(info.dwBuildNumber) + " x86_64";
}

long long ProcessId() { return static_cast<long long>(GetCurrentProcessId()); }

bool StderrIsTerminal() {
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console handle, so redirected stderr counts as not a
  // terminal.
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return entries;
  // The block is a run of NUL-terminated strings ended by an empty one, hence the step of wcslen +
  // 1.
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1)
    if (*e != L'=') entries.push_back(Narrow(e));  // "=C:=C:\..." entries are the shell's drive folders
  FreeEnvironmentStringsW(block);
  return entries;
}

bool CreatePrivateFile(const std::string& path) {
  TPrivateSecurity security;
  // CREATE_NEW fails when the file exists. Share mode 0 keeps others out while the handle is open.
  HANDLE file = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, security.Attributes(), CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

void MakeFilePrivate(const std::string& path) {
  std::wstring wide = Widen(path);
  // A missing path is left as it is.
  if (GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) return;
  TPrivateSecurity security;
  SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, security.Dacl(), nullptr);
}

}  // namespace courio
