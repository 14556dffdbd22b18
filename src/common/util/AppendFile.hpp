#pragma once
// A file opened for appending, as the log facility writes it: created when
// missing (readable by the owner and its group on POSIX, mode 0640), every
// write goes to its end, and it may be renamed or deleted while open (the log
// rotates it). AppendFilePosix.cpp and AppendFileWin.cpp implement it.
//
// Thread-safety: none; the owner serialises its calls.
// Failure: Open returns false; a failed write is dropped (a full disk must not
// take the service down).

#include <cstdint>
#include <string>
#include <string_view>

namespace courio {

class TAppendFile {
 public:
  TAppendFile() = default;
  ~TAppendFile() { Close(); }
  TAppendFile(const TAppendFile&) = delete;
  TAppendFile& operator=(const TAppendFile&) = delete;

  bool Open(const std::string& path);
  bool IsOpen() const { return handle_ != kNone; }
  // The file's size when it was opened plus every byte written since.
  uint64_t Size() const { return size_; }
  void Write(std::string_view data);
  // Forces what was written to the disk.
  void Sync();
  void Close();

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t handle_ = kNone;  // a file descriptor or a Windows HANDLE
  uint64_t size_ = 0;
};

}  // namespace courio
