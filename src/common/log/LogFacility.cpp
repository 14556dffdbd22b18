/*
 * Writes the shared log file: each line gets a timestamp and a level tag, has its secrets masked
 * and is appended under one mutex. The file opens lazily on the first Add after Configure or
 * Close, and every newly opened file starts with a header about the executable, the host and a
 * filtered environment. A write that pushes the file past rotateBytes triggers RotateLocked, which
 * gzips the live file into numbered archives and starts a fresh file. Close also compresses .log
 * files older than archiveAfterDays into per-month archive folders.
 */
#include "common/log/LogFacility.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>

#include "common/util/DateTime.hpp"
#include "common/util/Process.hpp"
#include "common/log/SecretMask.hpp"

namespace fs = std::filesystem;

namespace courio {

std::string_view LogLevelTag(TLogLevel level) {
  switch (level) {
    case TLogLevel::Info: return " info  ";
    case TLogLevel::Debug: return " debug ";
    case TLogLevel::Trace: return " trace ";
    case TLogLevel::Warning: return " warn  ";
    case TLogLevel::Error: return " ERROR ";
    case TLogLevel::Enter: return "  +    ";
    case TLogLevel::Leave: return "  -    ";
    case TLogLevel::LastError: return " OSERR ";
    case TLogLevel::Exception: return " EXC   ";
    case TLogLevel::ExceptionOS: return " EXCOS ";
    case TLogLevel::Memory: return " mem   ";
    case TLogLevel::StackTrace: return " stack ";
    case TLogLevel::Fail: return " fail  ";
    case TLogLevel::SQL: return " SQL   ";
    case TLogLevel::Cache: return " cache ";
    case TLogLevel::Result: return " res   ";
    case TLogLevel::DB: return " DB    ";
    case TLogLevel::HTTP: return " http  ";
    case TLogLevel::Client: return " clnt  ";
    case TLogLevel::Server: return " srvr  ";
    case TLogLevel::ServiceCall: return " call  ";
    case TLogLevel::ServiceReturn: return " ret   ";
    case TLogLevel::UserAuth: return " auth  ";
    case TLogLevel::Custom1: return " cust1 ";
    case TLogLevel::Custom2: return " cust2 ";
    case TLogLevel::Custom3: return " cust3 ";
    case TLogLevel::Custom4: return " cust4 ";
    case TLogLevel::NewRun: return " rotat ";
  }
  // Reached only for a value outside the enum; such a level is tagged as info.
  return " info  ";
}

namespace {

// "yyyymmdd hhnnssCC" where CC is the milliseconds divided by 16.
std::string Stamp(TDateTime now) {
  // Example: 123 ms gives the two digits 07, because 123 / 16 = 7.
  TDateTimeParts p = DecodeDateTime(now);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d %02d%02d%02d%02d", p.year, p.month, p.day, p.hour, p.minute, p.second,
                p.ms / 16);
  return buf;
}

// Environment variables whose names say they hold a secret, in any case
// (COURIO_ADMIN_AUTH, a cloud token, an API key ...).
bool IsSecretName(std::string name) {
  // Upper-casing first makes the markers match in any case, so cloud_token and Cloud_Token are
  // both masked.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* marker : {"PASS", "PWD", "AUTH", "SECRET", "TOKEN", "KEY"})
    if (name.find(marker) != std::string::npos) return true;
  return false;
}

}  // namespace

LogFacility& LogFacility::Instance() {
  static LogFacility instance;
  return instance;
}

void LogFacility::Configure(const TLogConfig& config) {
  std::lock_guard lock(mutex_);
  // Closing here makes the next Add reopen the file under the new folder and name, and rotation
  // back-off starts over.
  file_.Close();
  config_ = config;
  configured_ = true;
  rotateFailures_ = 0;
}

bool LogFacility::IsConfigured() const {
  std::lock_guard lock(mutex_);
  return configured_;
}

std::string LogFacility::FileName() const {
  std::lock_guard lock(mutex_);
  return config_.folder + config_.baseName + ".log";
}

std::string LogFacility::HeaderLocked() const {
  std::string h;
  // Header: executable and version, host details, selected environment variables, then process id
  // and start time followed by a blank line.
  h += ExecutablePath() + " " + COURIO_VERSION + "\r\n";
  h += "Host=" + HostName() + " User=" + UserName() + " CPU=" + std::to_string(std::thread::hardware_concurrency()) +
       " OS=" + OsDescription() + "\r\n";
  h += "Environment variables=";
  bool first = true;
  for (std::string kv : EnvironmentEntries()) {
    std::string name = kv.substr(0, kv.find('='));
    // Only COURIO_ variables plus PATH, LANG, TZ and HOME are listed; rfind at position 0 is a
    // prefix test.
    if (name.rfind("COURIO_", 0) != 0 && name != "PATH" && name != "LANG" && name != "TZ" && name != "HOME") continue;
    if (IsSecretName(name)) kv = name + "=***";
    h += (first ? "" : "\t") + kv;
    first = false;
  }
  h += "\r\nPID=" + std::to_string(ProcessId()) + " Start=" + DateTimeToIso(SystemNow()) + "\r\n\r\n";
  return h;
}

void LogFacility::OpenLocked() {
  std::error_code ec;
  // A folder that cannot be created is ignored here; the Open below then fails and the caller
  // drops the line.
  fs::create_directories(config_.folder, ec);
  std::string name = config_.folder + config_.baseName + ".log";
  if (!file_.Open(name)) return;
  std::string header = HeaderLocked();
  WriteLocked(header);
}

void LogFacility::WriteLocked(std::string_view data) { file_.Write(data); }

void LogFacility::Add(TLogLevel level, std::string_view text) {
  // The line is built before the lock is taken, so formatting and masking do not hold up other
  // threads.
  std::string line = Stamp(SystemNow());
  line += LogLevelTag(level);
  line += MaskSecrets(text);
  line += "\r\n";
  std::lock_guard lock(mutex_);
  // Lines arriving before the first Configure are dropped silently.
  if (!configured_) return;
  if (config_.echoToConsole) {
    // The echo leaves out the trailing CR LF and ends with a plain newline instead.
    std::fwrite(line.data(), 1, line.size() - 2, stderr);
    std::fputc('\n', stderr);
  }
  // If opening fails the line is lost, and the next Add tries to open the file again.
  if (!file_.IsOpen()) OpenLocked();
  if (!file_.IsOpen()) return;
  WriteLocked(line);
  // Rotation is checked after the write, so the line that crosses the limit ends up in the
  // archive.
  if (file_.Size() > config_.rotateBytes) RotateLocked();
}

// A full disk must not cost the archives: the live file is compressed into a
// temporary file first, and only once that worked are the archives shifted
// and the live file replaced. A failed rotation keeps everything as it was
// and is not tried again before its back-off (1 minute, doubling up to an
// hour) has passed, instead of on every line.
void LogFacility::RotateLocked() {
  auto now = std::chrono::steady_clock::now();
  // While a back-off runs, rotation is skipped and the live file keeps growing past rotateBytes.
  if (rotateFailures_ > 0 && now < nextRotateAttempt_) return;
  std::string live = config_.folder + config_.baseName + ".log";
  auto archive = [&](int n) { return config_.folder + config_.baseName + "." + std::to_string(n) + ".synlz"; };
  std::string pending = archive(1) + ".tmp";
  if (!GzipFile(live, pending)) {
    ++rotateFailures_;
    // Shifting by min(failures - 1, 6) gives 1, 2, 4 ... 32 minutes; from the seventh failure the
    // 64 minutes are capped at one hour.
    auto delay = std::chrono::minutes(1) * (1 << std::min(rotateFailures_ - 1, 6));
    if (delay > std::chrono::hours(1)) delay = std::chrono::hours(1);
    nextRotateAttempt_ = now + delay;
    std::string line = Stamp(SystemNow()) + std::string(LogLevelTag(TLogLevel::Warning)) +
                       "[LogFacility.Rotate] Could not compress the log into " + pending +
                       " (disk full?); the archives are kept and the next attempt is in " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + " s\r\n";
    // Written with WriteLocked rather than Add because the mutex is already held; the warning
    // lands in the live file.
    WriteLocked(line);
    return;
  }
  rotateFailures_ = 0;
  // The live file is closed before the archives are shifted and the live file is removed.
  file_.Close();
  std::error_code ec;
  // With rotateFiles 9, .9 is dropped, .8 down to .1 each move up one, and the pending archive
  // becomes .1.
  fs::remove(archive(config_.rotateFiles), ec);
  for (int n = config_.rotateFiles - 1; n >= 1; --n)
    if (fs::exists(archive(n), ec)) fs::rename(archive(n), archive(n + 1), ec);
  fs::rename(pending, archive(1), ec);
  // The live file is deleted and reopened empty, so the new file begins with a fresh header.
  fs::remove(live, ec);
  OpenLocked();
}

void LogFacility::Flush(bool toDisk) {
  std::lock_guard lock(mutex_);
  // Only toDisk has an effect; without it the call returns at once.
  if (toDisk) file_.Sync();
}

void LogFacility::Close() {
  std::lock_guard lock(mutex_);
  file_.Sync();
  file_.Close();
  // Archiving reads the configured folders, so it is skipped until Configure has run.
  if (configured_) ArchiveOldFilesLocked();
}

void LogFacility::ArchiveOldFilesLocked() {
  std::error_code ec;
  auto now = fs::file_time_type::clock::now();
  // With archiveAfterDays 2 the limit is 48 hours before now; files written since then stay where
  // they are.
  auto limit = now - std::chrono::hours(24 * config_.archiveAfterDays);
  for (const auto& entry : fs::directory_iterator(config_.folder, ec)) {
    if (!entry.is_regular_file(ec) || entry.path().extension() != ".log") continue;
    auto written = entry.last_write_time(ec);
    // Files whose write time cannot be read are skipped.
    if (ec || written > limit) continue;
    // The file's own year and month name its archive folder.
    auto sys = std::chrono::file_clock::to_sys(written);
    std::time_t t = std::chrono::system_clock::to_time_t(sys);
    std::tm tm{};
    localtime_r(&t, &tm);
    char month[32];
    std::snprintf(month, sizeof month, "%04d%02d", tm.tm_year + 1900, tm.tm_mon + 1);
    fs::path target = fs::path(config_.archiveFolder) / "log" / month;
    fs::create_directories(target, ec);
    fs::path archive = target / (entry.path().filename().string() + ".synlz");
    // The .log file is deleted only once its archive was written completely.
    if (GzipFile(entry.path().string(), archive.string())) fs::remove(entry.path(), ec);
  }
}

// Copies in 64 KB chunks at gzip level 6 ("wb6"); false when the source cannot be opened, a read
// or write fails, or closing the gzip stream fails.
bool LogFacility::GzipFile(const std::string& source, const std::string& target) {
  std::FILE* in = std::fopen(source.c_str(), "rb");
  if (!in) return false;
  gzFile out = gzopen(target.c_str(), "wb6");
  if (!out) {
    std::fclose(in);
    return false;
  }
  char buf[64 * 1024];
  bool ok = true;
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
    if (gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  ok = !std::ferror(in) && ok;
  std::fclose(in);
  ok = gzclose(out) == Z_OK && ok;
  // A failed compression leaves no partial target behind.
  if (!ok) std::remove(target.c_str());
  return ok;
}

}  // namespace courio
