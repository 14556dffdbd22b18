/*
 * Implements TAppendFile on a POSIX descriptor opened with O_APPEND, so each write lands at the
 * file's current end.
 */
#include "common/util/AppendFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace courio {

bool TAppendFile::Open(const std::string& path) {
  Close();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  struct stat st {};
  // A failed fstat starts the size count at 0.
  size_ = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  handle_ = fd;
  return true;
}

void TAppendFile::Write(std::string_view data) {
  while (handle_ != kNone && !data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      // A signal interruption is retried, and a partial write loops for the rest; any other error
      // drops what is left.
      if (errno == EINTR) continue;
      return;
    }
    size_ += static_cast<uint64_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void TAppendFile::Sync() {
  if (handle_ != kNone) ::fsync(static_cast<int>(handle_));
}

void TAppendFile::Close() {
  if (handle_ == kNone) return;
  ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

}  // namespace courio
