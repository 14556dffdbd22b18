/*
 * Maps each record type to its columns and to the SQLite bind and read calls for them. Columns()
 * fixes the order. Bind writes fields from parameter f on, and Load reads them from result column
 * f on, in that same order; the ORM uses the list's length and order to place ID around them.
 * Times are stored as ISO text and JSON as dumped text. Empty or unreadable values read back as
 * zero or an empty object rather than failing. The three event tables share one six-column layout,
 * and the two upload tables add FailingSince as a seventh.
 */
#include "store/CourioRecords.hpp"

#include <type_traits>

namespace courio {
namespace {

void BindText(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
// A zero time is stored as empty text, and Time below reads empty or unparsable text back as 0, so
// zero round-trips.
void BindTime(sqlite3_stmt* s, int i, TDateTime v) { BindText(s, i, v == 0 ? std::string() : DateTimeToIso(v)); }

std::string Text(sqlite3_stmt* s, int i) {
  const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  // Uses the byte count, so text with embedded zero bytes stays whole. A NULL column gives empty
  // text.
  return t ? std::string(t, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
}
TDateTime Time(sqlite3_stmt* s, int i) {
  TDateTime v = 0;
  return TryIsoToDateTime(Text(s, i), v) ? v : 0;
}
TJson JsonObject(sqlite3_stmt* s, int i) {
  TJson v;
  // Invalid JSON, or any value that is not an object, loads as an empty object.
  return TryParseJson(Text(s, i), v) && v.is_object() ? v : TJson::object();
}

}  // namespace

std::string TSQLRecord::CreateStatement() const {
  // For a table T with columns Name and Value this gives CREATE TABLE T(ID INTEGER PRIMARY KEY
  // AUTOINCREMENT, Name ..., Value ...);. AUTOINCREMENT keeps the IDs of deleted rows from being
  // reused.
  std::string sql = std::string("CREATE TABLE ") + TableName() + "(ID INTEGER PRIMARY KEY AUTOINCREMENT";
  for (const auto& c : Columns()) sql += std::string(", ") + c.name + " " + c.type;
  return sql + ");";
}

const std::vector<TColumn>& TSQLSettings::Columns() const {
  // Static, so the list is built once on first use. Bind and Load follow its order.
  static const std::vector<TColumn> kColumns = {{"Name", "TEXT COLLATE SYSTEMNOCASE"}, {"Value", "TEXT COLLATE NOCASE"}};
  return kColumns;
}
void TSQLSettings::Bind(sqlite3_stmt* s, int f) const {
  BindText(s, f, Name);
  BindText(s, f + 1, JsonDump(Value));
}
void TSQLSettings::Load(sqlite3_stmt* s, int f) {
  Name = Text(s, f);
  Value = JsonObject(s, f + 1);
}

namespace {

// The three event tables share one shape: a key, the time, the type, the
// data, a status and the status's time.
template <class Key>
void BindEvent(sqlite3_stmt* s, int f, const Key& key, TDateTime time, int type, const std::string& data, int status,
               TDateTime statusTime) {
  // The key binds as text for a string key (EmpNum) and as a 64-bit integer otherwise
  // (InvoiceNum).
  if constexpr (std::is_same_v<Key, std::string>)
    BindText(s, f, key);
  else
    sqlite3_bind_int64(s, f, key);
  // The offsets f+1 to f+5 follow the order of EventColumns.
  BindTime(s, f + 1, time);
  sqlite3_bind_int(s, f + 2, type);
  BindText(s, f + 3, data);
  sqlite3_bind_int(s, f + 4, status);
  BindTime(s, f + 5, statusTime);
}

template <class Key>
void LoadEvent(sqlite3_stmt* s, int f, Key& key, TDateTime& time, int& type, std::string& data, int& status,
               TDateTime& statusTime) {
  if constexpr (std::is_same_v<Key, std::string>)
    key = Text(s, f);
  else
    key = sqlite3_column_int64(s, f);
  // Empty or unparsable time text loads as 0.
  time = Time(s, f + 1);
  type = sqlite3_column_int(s, f + 2);
  data = Text(s, f + 3);
  status = sqlite3_column_int(s, f + 4);
  statusTime = Time(s, f + 5);
}

// This order must match the offsets f to f+5 used in BindEvent and LoadEvent.
std::vector<TColumn> EventColumns(const char* key, const char* keyType, const char* status, const char* statusTime) {
  return {{key, keyType},          {"Timestamp", "TEXT COLLATE ISO8601"}, {"EventType", "INTEGER"},
          {"EventData", "TEXT COLLATE NOCASE"}, {status, "INTEGER"}, {statusTime, "TEXT COLLATE ISO8601"}};
}

// The rows the uploader sends also keep since when they have been failing.
std::vector<TColumn> UploadColumns(const char* key, const char* keyType) {
  std::vector<TColumn> columns = EventColumns(key, keyType, "UploadStatus", "UploadTimestamp");
  // Appended last, so it sits at offset f+6, after the six shared columns.
  columns.push_back({"FailingSince", "TEXT COLLATE ISO8601"});
  return columns;
}

}  // namespace

const std::vector<TColumn>& TSQLInvoiceEvent::Columns() const {
  static const auto kColumns = UploadColumns("InvoiceNum", "INTEGER");
  return kColumns;
}
void TSQLInvoiceEvent::Bind(sqlite3_stmt* s, int f) const {
  BindEvent(s, f, InvoiceNum, Timestamp, EventType, EventData, UploadStatus, UploadTimestamp);
  // FailingSince binds at f+6, matching its place in UploadColumns.
  BindTime(s, f + 6, FailingSince);
}
void TSQLInvoiceEvent::Load(sqlite3_stmt* s, int f) {
  LoadEvent(s, f, InvoiceNum, Timestamp, EventType, EventData, UploadStatus, UploadTimestamp);
  FailingSince = Time(s, f + 6);
}

const std::vector<TColumn>& TSQLRemoteEvent::Columns() const {
  // Remote events have no FailingSince, so this table has six columns.
  static const auto kColumns = EventColumns("InvoiceNum", "INTEGER", "AppliedStatus", "AppliedTimestamp");
  return kColumns;
}
void TSQLRemoteEvent::Bind(sqlite3_stmt* s, int f) const {
  BindEvent(s, f, InvoiceNum, Timestamp, EventType, EventData, AppliedStatus, AppliedTimestamp);
}
void TSQLRemoteEvent::Load(sqlite3_stmt* s, int f) {
  LoadEvent(s, f, InvoiceNum, Timestamp, EventType, EventData, AppliedStatus, AppliedTimestamp);
}

const std::vector<TColumn>& TSQLDriverEvent::Columns() const {
  static const auto kColumns = UploadColumns("EmpNum", "TEXT COLLATE SYSTEMNOCASE");
  return kColumns;
}
void TSQLDriverEvent::Bind(sqlite3_stmt* s, int f) const {
  BindEvent(s, f, EmpNum, Timestamp, EventType, EventData, UploadStatus, UploadTimestamp);
  BindTime(s, f + 6, FailingSince);
}
void TSQLDriverEvent::Load(sqlite3_stmt* s, int f) {
  LoadEvent(s, f, EmpNum, Timestamp, EventType, EventData, UploadStatus, UploadTimestamp);
  FailingSince = Time(s, f + 6);
}

const std::vector<TColumn>& TSQLSkippedInvoice::Columns() const {
  // Seven columns, in the order Bind and Load use from f to f+6.
  static const std::vector<TColumn> kColumns = {
      {"InvoiceNum", "INTEGER"},          {"Reason", "TEXT COLLATE NOCASE"},  {"FirstSeen", "TEXT COLLATE ISO8601"},
      {"LastTried", "TEXT COLLATE ISO8601"}, {"NextTry", "TEXT COLLATE ISO8601"}, {"Tries", "INTEGER"},
      {"Status", "INTEGER"}};
  return kColumns;
}
void TSQLSkippedInvoice::Bind(sqlite3_stmt* s, int f) const {
  sqlite3_bind_int64(s, f, InvoiceNum);
  BindText(s, f + 1, Reason);
  BindTime(s, f + 2, FirstSeen);
  BindTime(s, f + 3, LastTried);
  BindTime(s, f + 4, NextTry);
  sqlite3_bind_int(s, f + 5, Tries);
  sqlite3_bind_int(s, f + 6, Status);
}
void TSQLSkippedInvoice::Load(sqlite3_stmt* s, int f) {
  // The invoice number is read as 64 bits, the same width it was bound with.
  InvoiceNum = sqlite3_column_int64(s, f);
  Reason = Text(s, f + 1);
  FirstSeen = Time(s, f + 2);
  LastTried = Time(s, f + 3);
  NextTry = Time(s, f + 4);
  Tries = sqlite3_column_int(s, f + 5);
  Status = sqlite3_column_int(s, f + 6);
}

}  // namespace courio
