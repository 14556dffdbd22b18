#pragma once
// The record types of the local store's tables. Each record knows its table,
// its declared columns (in create order, after ID) and how to bind and load
// its values. Times are local time; 0 means "unset" and is stored as "".
// Columns added after a table's first version come last, so the store's
// create-missing-columns step upgrades an older file in place.

#include <sqlite3.h>

#include <string>
#include <vector>

#include "common/util/DateTime.hpp"
#include "common/util/Json.hpp"

namespace courio {

struct TColumn {
  const char* name;
  const char* type;  // declared type as created
};

class TSQLRecord {
 public:
  virtual ~TSQLRecord() = default;
  long long ID = 0;

  virtual const char* TableName() const = 0;
  virtual const std::vector<TColumn>& Columns() const = 0;
  // Binds the values of Columns() to parameters first..first+n-1.
  virtual void Bind(sqlite3_stmt* stmt, int first) const = 0;
  // Loads the values of Columns() from result columns first..first+n-1.
  virtual void Load(sqlite3_stmt* stmt, int first) = 0;
  // "CREATE TABLE <name>(ID INTEGER PRIMARY KEY AUTOINCREMENT, <col> <type>, ...);"
  std::string CreateStatement() const;
};

class TSQLSettings final : public TSQLRecord {
 public:
  std::string Name;
  TJson Value = TJson::object();

  const char* TableName() const override { return "Settings"; }
  const std::vector<TColumn>& Columns() const override;
  void Bind(sqlite3_stmt* stmt, int first) const override;
  void Load(sqlite3_stmt* stmt, int first) override;
};

class TSQLInvoiceEvent final : public TSQLRecord {
 public:
  long long InvoiceNum = 0;
  TDateTime Timestamp = 0;
  int EventType = 0;
  std::string EventData;
  int UploadStatus = 0;
  // When the row was marked sent or rejected; on a pending order, when an
  // attempt whose outcome is unknown ended (0: none).
  TDateTime UploadTimestamp = 0;
  // Since when the cloud has refused the row while it took others (0: it has
  // not); kept with the row so the uploader's 24 hours survive a restart.
  TDateTime FailingSince = 0;

  const char* TableName() const override { return "InvoiceEvent"; }
  const std::vector<TColumn>& Columns() const override;
  void Bind(sqlite3_stmt* stmt, int first) const override;
  void Load(sqlite3_stmt* stmt, int first) override;
};

class TSQLRemoteEvent final : public TSQLRecord {
 public:
  long long InvoiceNum = 0;
  TDateTime Timestamp = 0;
  int EventType = 0;
  std::string EventData;
  int AppliedStatus = 0;
  TDateTime AppliedTimestamp = 0;

  const char* TableName() const override { return "RemoteEvent"; }
  const std::vector<TColumn>& Columns() const override;
  void Bind(sqlite3_stmt* stmt, int first) const override;
  void Load(sqlite3_stmt* stmt, int first) override;
};

class TSQLDriverEvent final : public TSQLRecord {
 public:
  std::string EmpNum;
  TDateTime Timestamp = 0;
  int EventType = 0;
  std::string EventData;
  int UploadStatus = 0;
  TDateTime UploadTimestamp = 0;
  TDateTime FailingSince = 0;  // as InvoiceEvent's

  const char* TableName() const override { return "DriverEvent"; }
  const std::vector<TColumn>& Columns() const override;
  void Bind(sqlite3_stmt* stmt, int first) const override;
  void Load(sqlite3_stmt* stmt, int first) override;
};

// An invoice the new-invoice tracker could not build into an order (no line
// items, no customer, no TimeDue ...). Kept so the technician can see it and
// so it is tried again; the new-invoice tracker (implCourioEventTrackerNewInvoice.hpp)
// describes the life of a row.
class TSQLSkippedInvoice final : public TSQLRecord {
 public:
  // Status values.
  static constexpr int kWaiting = 0;   // waiting for late data (its first 10 minutes)
  static constexpr int kSkipped = 1;   // reported as an error; retried with a back-off
  static constexpr int kRecorded = 2;  // built after all: its order is in InvoiceEvent
  static constexpr int kDropped = 3;   // no longer a delivery invoice

  long long InvoiceNum = 0;
  std::string Reason;  // the last build error
  TDateTime FirstSeen = 0;
  TDateTime LastTried = 0;
  TDateTime NextTry = 0;  // 0 (stored "") = at the tracker's next pass
  int Tries = 0;
  int Status = kWaiting;

  const char* TableName() const override { return "SkippedInvoice"; }
  const std::vector<TColumn>& Columns() const override;
  void Bind(sqlite3_stmt* stmt, int first) const override;
  void Load(sqlite3_stmt* stmt, int first) override;
};

}  // namespace courio
