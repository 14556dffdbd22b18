#include "common/util/AppendFile.hpp"

#include <windows.h>

#include "common/util/WinText.hpp"

namespace courio {
namespace {
HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

bool TAppendFile::Open(const std::string& path) {
  Close();
  // Shared for reading, and for renaming and deleting: the log rotates the
  // file while it may be open, and a technician reads it.
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  size_ = GetFileSizeEx(h, &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
  handle_ = reinterpret_cast<intptr_t>(h);
  return true;
}

void TAppendFile::Write(std::string_view data) {
  while (handle_ != kNone && !data.empty()) {
    DWORD chunk = data.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(AsHandle(handle_), data.data(), chunk, &written, nullptr) || written == 0) return;
    size_ += written;
    data.remove_prefix(written);
  }
}

void TAppendFile::Sync() {
  if (handle_ != kNone) FlushFileBuffers(AsHandle(handle_));
}

void TAppendFile::Close() {
  if (handle_ == kNone) return;
  CloseHandle(AsHandle(handle_));
  handle_ = kNone;
}

}  // namespace courio
