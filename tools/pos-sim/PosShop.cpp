/*
 * Creates and edits an SQLite database laid out like a shop's point-of-sale system: invoices, line
 * items, customers with street lookups, employees, attendance shifts, an activity log, an invoice
 * audit table and system settings. InitDatabase builds the schema and fills it with fixed rows
 * plus five invoices dated the previous day. The calls that change specific rows open the existing
 * file through Db and wrap their work in one BEGIN IMMEDIATE transaction, so an exception rolls
 * back everything that call wrote; ExecSql, the show calls and QueryRows run their SQL directly.
 * Line items and totals come from the invoice number alone through ItemsFor, and the shift-related
 * calls resolve an employee to their latest ATTEND row through LatestAttend.
 */
#include "PosShop.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "common/util/DateTime.hpp"
#include "common/util/Json.hpp"

namespace possim {
namespace {

// INTEGER PRIMARY KEY columns are rowid aliases, so inserts that omit them get the next id, which
// LastId then returns; ATTEND adds AUTOINCREMENT so its ids are not reused after deletes. EMPLOYEE
// and SYSDATA have no key, so duplicate rows are accepted, and COLLATE NOCASE makes equality on
// those text columns ignore ASCII case.
const char* const kSchema = R"SQL(
CREATE TABLE INVOICES (
  InvoiceNum INTEGER PRIMARY KEY,
  TransType INTEGER NOT NULL DEFAULT 3,
  Status INTEGER NOT NULL DEFAULT 1,
  Date DATETIME,
  TimeDue DATETIME,
  CustLink INTEGER,
  OrderNum INTEGER,
  InvoiceSource VARCHAR(20) COLLATE NOCASE,
  IsPaidOnline BIT NOT NULL DEFAULT 0,
  AfterDisc FLOAT NOT NULL DEFAULT 0,
  Driver VARCHAR(10) COLLATE NOCASE,
  TimeToDrvr DATETIME,
  DriverLink INTEGER,
  TimeStampDriver DATETIME,
  TIMEATCUST DATETIME
);
CREATE TABLE LINEITEM (
  LineID INTEGER PRIMARY KEY,
  InvoiceNum INTEGER NOT NULL,
  Code VARCHAR(10) COLLATE NOCASE,
  ItemDesc VARCHAR(60) COLLATE NOCASE,
  Quantity FLOAT NOT NULL DEFAULT 1,
  Price FLOAT NOT NULL DEFAULT 0
);
CREATE INDEX LINEITEM_INVOICE ON LINEITEM (InvoiceNum);
CREATE TABLE OnlineOrderDetails (
  ID INTEGER PRIMARY KEY,
  InvoiceNum INTEGER NOT NULL,
  ExternalID VARCHAR(60) COLLATE NOCASE
);
CREATE TABLE CUSTOMER (
  InvLink INTEGER PRIMARY KEY,
  FirstName VARCHAR(40) COLLATE NOCASE,
  LastName VARCHAR(40) COLLATE NOCASE,
  Telephone VARCHAR(20) COLLATE NOCASE,
  Cell VARCHAR(20) COLLATE NOCASE,
  Flat VARCHAR(10) COLLATE NOCASE,
  StreetNo VARCHAR(10) COLLATE NOCASE,
  StreetLink INTEGER,
  Coordinates VARCHAR(40) COLLATE NOCASE
);
CREATE TABLE STREET (
  ID INTEGER PRIMARY KEY,
  StreetRef INTEGER,
  SuburbRef INTEGER,
  GridRefLink INTEGER
);
CREATE TABLE STREETNAMES (ID INTEGER PRIMARY KEY, Street VARCHAR(60) COLLATE NOCASE);
CREATE TABLE SUBURB (ID INTEGER PRIMARY KEY, Suburb VARCHAR(60) COLLATE NOCASE);
CREATE TABLE GRIDREF (ID INTEGER PRIMARY KEY, GridRef VARCHAR(10) COLLATE NOCASE);
CREATE TABLE InvoicesAudit (
  AuditID INTEGER PRIMARY KEY,
  InvoiceNum INTEGER NOT NULL,
  TimeStamp DATETIME NOT NULL,
  Data VARCHAR(2000) COLLATE NOCASE
);
CREATE TABLE ACTIVITY (
  ActivityID INTEGER PRIMARY KEY,
  DATE DATETIME NOT NULL,
  ACTCODE VARCHAR(10) COLLATE NOCASE,
  ACTIVITY VARCHAR(200) COLLATE NOCASE,
  EmpNum VARCHAR(10) COLLATE NOCASE
);
CREATE TABLE EMPLOYEE (
  EMPNUM VARCHAR(10) COLLATE NOCASE NOT NULL,
  FirstName VARCHAR(40) COLLATE NOCASE,
  LastName VARCHAR(40) COLLATE NOCASE,
  Telephone VARCHAR(20) COLLATE NOCASE,
  Password VARCHAR(40),
  HOURLYRATE FLOAT,
  KMRATE FLOAT,
  DoesDeliveries BIT NOT NULL DEFAULT 0,
  ACTIVE BIT NOT NULL DEFAULT 1
);
CREATE TABLE ATTEND (
  InvoiceLink INTEGER PRIMARY KEY AUTOINCREMENT,
  EmpNum VARCHAR(10) COLLATE NOCASE NOT NULL,
  InDateTime DATETIME,
  OutDateTime DATETIME,
  ClockedOut BIT NOT NULL DEFAULT 0,
  OnDelivery BIT NOT NULL DEFAULT 0,
  HourlyRate FLOAT,
  KmRate FLOAT,
  OdoStart FLOAT,
  OdoEnd FLOAT,
  Float FLOAT
);
CREATE TABLE SYSDATA (
  CLASS VARCHAR(20) COLLATE NOCASE,
  ITEM VARCHAR(40) COLLATE NOCASE,
  VALUE VARCHAR(200) COLLATE NOCASE
);
)SQL";

// Several rows leave a lookup column NULL (street 4 has no grid reference, some customers lack
// names, phones or street links), and one employee is inactive and one has no rates, so each
// missing-value case exists. The doubled quote is how SQL escapes an apostrophe inside a literal.
const char* const kShop = R"SQL(
INSERT INTO SUBURB VALUES (1, 'Northcote'), (2, 'Fitzroy'), (3, 'Brunswick');
INSERT INTO GRIDREF VALUES (1, 'A1'), (2, 'B2'), (3, 'C3');
INSERT INTO STREETNAMES VALUES (1, 'High St'), (2, 'Smith St'), (3, '#Sydney Rd');
INSERT INTO STREET VALUES (1, 1, 1, 1), (2, 2, 2, 2), (3, 3, 3, 3), (4, 1, 3, NULL);
INSERT INTO CUSTOMER VALUES
  (1, 'Alice', 'Nguyen', '0394001111', '0412000111', '', '12', 1, '-37.7701,144.9990'),
  (2, 'Bob', 'O''Brien', '0394002222', '0412000222', '3', '', 2, NULL),
  (3, 'Chloé', 'Martin', NULL, '0412000333', '', '7', 3, NULL),
  (4, 'Walk', 'In', NULL, NULL, NULL, NULL, NULL, NULL),
  (5, 'Dana', NULL, '0394005555', NULL, '1A', NULL, 4, NULL),
  (6, 'Eve', 'Kaur', NULL, '0412000666', NULL, NULL, NULL, '-37.8000,144.9700');
INSERT INTO EMPLOYEE VALUES
  ('0001', 'Morgan', 'Boss', '0394000001', 'manager1', 40, NULL, 0, 1),
  ('0042', 'Sam', 'Driver', '0412004242', 'drive42', 25.5, 0.85, 1, 1),
  ('0043', 'Jo', 'Wheels', '0412004343', 'Secret43', NULL, NULL, 1, 1),
  ('0044', 'Max', NULL, NULL, 'max44', 24, 0.8, 1, 1),
  ('0050', 'Old', 'Timer', '0412005050', 'gone50', 20, 0.7, 1, 0);
INSERT INTO SYSDATA VALUES ('GLOBAL', 'DAY START', '06:00'), ('GLOBAL', 'SHOP NAME', 'Quorvane Pizza');
)SQL";

// Owns one sqlite3 connection for the object's lifetime; copying is deleted so the destructor
// closes the handle exactly once. Every failure is reported as std::runtime_error carrying
// SQLite's message.
class Db {
 public:
  // Without create the file must already exist, so a wrong path fails instead of producing an
  // empty database. sqlite3_open_v2 can return a handle even on failure, so it is closed before
  // throwing; a null handle means allocation failed.
  explicit Db(const std::string& path, bool create = false) {
    int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw std::runtime_error("Cannot open POS database " + path + ": " + msg);
    }
    // Waits up to 5000 ms for another connection's lock before a statement gives up with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs one or more semicolon-separated statements without parameters, which is how the
  // multi-statement schema and sample scripts are executed.
  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "unknown error";
      sqlite3_free(err);
      throw std::runtime_error(msg);
    }
  }

  // Runs a statement with text/integer/real/NULL parameters; calls `row` per row.
  template <class Row>
  void Query(const std::string& sql, const courio::TJson& params, Row&& row) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
    // Parameters are numbered from 1 in the order of the JSON array; JSON integers bind as int64,
    // other numbers as double, strings as text with SQLITE_TRANSIENT so SQLite copies the
    // temporary string before it is destroyed.
    int i = 1;
    for (const auto& p : params) {
      if (p.is_null())
        sqlite3_bind_null(st, i);
      else if (p.is_number_integer())
        sqlite3_bind_int64(st, i, p.get<long long>());
      else if (p.is_number())
        sqlite3_bind_double(st, i, p.get<double>());
      else
        sqlite3_bind_text(st, i, p.get<std::string>().c_str(), -1, SQLITE_TRANSIENT);
      ++i;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) row(st);
    // Any result other than SQLITE_DONE is an error; the statement is finalized before throwing so
    // it is not leaked, while rows already given to the callback stay handled.
    if (rc != SQLITE_DONE) {
      std::string msg = sqlite3_errmsg(db_);
      sqlite3_finalize(st);
      throw std::runtime_error(msg + " in: " + sql);
    }
    sqlite3_finalize(st);
  }
  // For statements whose result rows, if any, are ignored.
  void Run(const std::string& sql, const courio::TJson& params) {
    Query(sql, params, [](sqlite3_stmt*) {});
  }
  // Returns the first column of the last row, or fallback when there is no row or the value is
  // NULL; MAX(InvoiceNum) on an empty table yields one NULL row, so RingInvoice's fallback 1000
  // applies and the first invoice becomes 1001.
  long long Integer(const std::string& sql, const courio::TJson& params, long long fallback) {
    long long v = fallback;
    Query(sql, params, [&](sqlite3_stmt* st) {
      if (sqlite3_column_type(st, 0) != SQLITE_NULL) v = sqlite3_column_int64(st, 0);
    });
    return v;
  }
  // Both report on the most recent statement on this connection: the rowid of the last insert and
  // the rows touched by the last INSERT, UPDATE or DELETE.
  long long LastId() { return sqlite3_last_insert_rowid(db_); }
  int Changes() { return sqlite3_changes(db_); }

 private:
  sqlite3* db_ = nullptr;
};

// Dates are stored as text in this fixed-width format, so plain string comparison orders them,
// which the Date >= test in RingInvoice relies on.
std::string Stamp(courio::TDateTime t) { return courio::FormatDateTime("yyyy-mm-dd hh:nn:ss", t); }

// One transaction around `body`.
template <class F>
void InTransaction(Db& db, F&& body) {
  // BEGIN IMMEDIATE takes the write lock at once, so read-then-write bodies such as
  // MAX(InvoiceNum) + 1 cannot interleave with another writer.
  db.Exec("BEGIN IMMEDIATE");
  try {
    body();
    db.Exec("COMMIT");
  } catch (...) {
    // A failing ROLLBACK is swallowed so the body's own exception, not the rollback error, reaches
    // the caller.
    try {
      db.Exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

// Writes exactly the items ItemsFor derives for this number, so stored lines agree with the amount
// Total computes.
void InsertItems(Db& db, int invoice) {
  for (const TLineItem& item : ItemsFor(invoice))
    db.Run("INSERT INTO LINEITEM (InvoiceNum, Code, ItemDesc, Quantity, Price) VALUES (?, ?, ?, ?, ?)",
           {invoice, item.code, item.desc, item.quantity, item.price});
}

// Adds a fixed 5.0 charge when delivery is set; invoice 1001 as type 3 gives 64.5 of items plus
// 5.0, so 69.5.
double Total(int invoice, bool delivery) {
  double total = delivery ? 5.0 : 0.0;
  for (const TLineItem& item : ItemsFor(invoice)) total += item.quantity * item.price;
  return total;
}

// Status 1, source POS and unpaid are fixed, and TimeDue is 30 minutes after date. Only type 3
// gets the 5.0 charge, and AfterDisc is computed from the number even when withItems is false and
// no LINEITEM rows are written.
void InsertInvoice(Db& db, int number, int transType, courio::TDateTime date, int custLink, int orderNum,
                   bool withItems) {
  db.Run("INSERT INTO INVOICES (InvoiceNum, TransType, Status, Date, TimeDue, CustLink, OrderNum, InvoiceSource, "
         "IsPaidOnline, AfterDisc) VALUES (?, ?, 1, ?, ?, ?, ?, 'POS', 0, ?)",
         {number, transType, Stamp(date), Stamp(courio::IncSecond(date, 30 * 60)), custLink, orderNum,
          Total(number, transType == 3)});
  if (withItems) InsertItems(db, number);
}

// The current row of a statement as a JSON object keyed by column name.
courio::TJson RowJson(sqlite3_stmt* st) {
  // Types are read per value, not per declared column, so one column can come back as integer in
  // one row and text in another; NULL becomes JSON null.
  courio::TJson row = courio::TJson::object();
  for (int i = 0; i < sqlite3_column_count(st); ++i) {
    const char* name = sqlite3_column_name(st, i);
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_NULL: row[name] = nullptr; break;
      case SQLITE_INTEGER: row[name] = sqlite3_column_int64(st, i); break;
      case SQLITE_FLOAT: row[name] = sqlite3_column_double(st, i); break;
      default: row[name] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
    }
  }
  return row;
}

// Picks the most recent shift by InDateTime, breaking ties by the higher id, and returns -1 when
// the employee has none; rows with NULL InDateTime sort last under DESC.
long long LatestAttend(Db& db, const std::string& empNum) {
  return db.Integer("SELECT InvoiceLink FROM ATTEND WHERE EmpNum = ? ORDER BY InDateTime DESC, InvoiceLink DESC LIMIT 1",
                    {empNum}, -1);
}

}  // namespace

// Count is 1 + n % 3, the menu index steps by 2 modulo 5 and quantity alternates between 1 and 2.
// For 1001: count 3, indexes 1, 3 and 0, giving Pepperoni x2, Cola x1 and Margherita x2, 64.5 in
// all.
std::vector<TLineItem> ItemsFor(int invoice) {
  static const TLineItem kMenu[] = {
      {"PZ01", "Margherita Pizza", 1, 14.5}, {"PZ02", "Pepperoni Pizza", 1, 16.0}, {"BG01", "Burger", 1, 12.0},
      {"DR01", "Cola", 1, 3.5},              {"SD01", "Garlic Bread", 1, 6.0},
  };
  unsigned n = static_cast<unsigned>(invoice);
  std::vector<TLineItem> items;
  size_t count = 1 + n % 3;
  for (size_t k = 0; k < count; ++k) {
    TLineItem item = kMenu[(n + k * 2) % 5];
    item.quantity = static_cast<double>(1 + (n + k) % 2);
    items.push_back(item);
  }
  return items;
}

// Refuses an existing file unless force is set; with force it removes the database together with
// its WAL, shared-memory and journal files, so no companion file of the old database stays beside
// the new one.
void InitDatabase(const std::string& path, bool force) {
  namespace fs = std::filesystem;
  if (fs::exists(path)) {
    if (!force) throw std::runtime_error(path + " already exists (use --force to replace it)");
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix);
  }
  Db db(path, true);
  // Set before the transaction begins, because the journal mode cannot be switched inside one; WAL
  // persists in the file and lets readers continue while a writer works.
  db.Exec("PRAGMA journal_mode = WAL");
  InTransaction(db, [&] {
    db.Exec(kSchema);
    db.Exec(kShop);
    // A few invoices, attendance rows and log lines from yesterday.
    courio::TDateTime yesterday = courio::DateOf(courio::Now()) - 1;
    // Invoices 1001 to 1005 at 18:00, 18:30 up to 20:00 yesterday, customers 1 to 5 and order
    // numbers 1 to 5; k = 1 and k = 4 give type 2, the rest type 3.
    for (int k = 0; k < 5; ++k) {
      int number = 1001 + k;
      courio::TDateTime at = yesterday + (18.0 + k * 0.5) / 24.0;
      InsertInvoice(db, number, k % 3 == 1 ? 2 : 3, at, 1 + k % 6, k + 1, true);
    }
    db.Run("INSERT INTO OnlineOrderDetails (InvoiceNum, ExternalID) VALUES (1004, 'PEL-7781')", courio::TJson::array());
    // As the first ATTEND row this shift gets id 1, which the DriverLink = 1 set on invoice 1001
    // below refers to.
    db.Run("INSERT INTO ATTEND (EmpNum, InDateTime, OutDateTime, ClockedOut, OnDelivery, HourlyRate, KmRate, "
           "OdoStart, OdoEnd, Float) VALUES ('0042', ?, ?, 1, 0, 25.5, 0.85, 1200, 1262, 20)",
           {Stamp(yesterday + 17.0 / 24), Stamp(yesterday + 23.0 / 24)});
    db.Run("UPDATE INVOICES SET Driver = '0042', TimeToDrvr = ?, DriverLink = 1 WHERE InvoiceNum = 1001",
           {Stamp(yesterday + 18.25 / 24)});
    db.Run("INSERT INTO ACTIVITY (DATE, ACTCODE, ACTIVITY, EmpNum) VALUES (?, 'LOGIN', 'Login Morgan', '0001'), "
           "(?, 'EX040', 'Invoice 1003 O/R', '0001')",
           {Stamp(yesterday + 16.0 / 24), Stamp(yesterday + 19.2 / 24)});
    // The audit row holds type 3 while the invoice row ends at type 2, the same old-value-in-audit
    // shape that ChangeTransTypes writes.
    db.Run("INSERT INTO InvoicesAudit (InvoiceNum, TimeStamp, Data) VALUES (1002, ?, "
           "'InvoiceNum=''1002'' TransType=''3'' Status=''1''')",
           {Stamp(yesterday + 18.6 / 24)});
    db.Run("UPDATE INVOICES SET TransType = 2 WHERE InvoiceNum = 1002", courio::TJson::array());
  });
}

// Builds a Windows registry-editor import file whose connection string names the absolute,
// normalized database path. Backslashes and double quotes are escaped because .reg string values
// are quoted, and lines end in CRLF as that format expects.
std::string RegFileText(const std::string& path) {
  std::string abs = std::filesystem::absolute(path).lexically_normal().string();
  std::string cs = "Driver=SQLite3;Database=" + abs + ";NoCreat=1;Timeout=5000";
  auto escape = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out;
  };
  return "Windows Registry Editor Version 5.00\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane]\r\n"
         "\"Company\"=\"Quorvane Pizza\"\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvane\\Plinth]\r\n"
         "\"MSDE-ConnectionString\"=\"" +
         escape(cs) +
         "\"\r\n"
         "\"MSDE-Failed\"=dword:00000000\r\n"
         "\"Path\"=\"C:\\\\Plinth\\\\\"\r\n\r\n";
}

int RingInvoice(const std::string& path, const TRingOptions& options) {
  Db db(path);
  int number = 0;
  InTransaction(db, [&] {
    // Next number is MAX + 1; the order number counts invoices dated from today's midnight on,
    // plus one, so the day's first invoice is order 1.
    number = static_cast<int>(db.Integer("SELECT MAX(InvoiceNum) FROM INVOICES", courio::TJson::array(), 1000)) + 1;
    courio::TDateTime now = courio::Now();
    int orderNum = static_cast<int>(db.Integer("SELECT COUNT(1) FROM INVOICES WHERE Date >= ?",
                                               {Stamp(courio::DateOf(now))}, 0)) + 1;
    long long customers = db.Integer("SELECT COUNT(1) FROM CUSTOMER", courio::TJson::array(), 1);
    // The customer is taken by offset number % count in InvLink order: with six customers, invoice
    // 1006 gives offset 0 and customer 1. The count guard avoids a modulo by zero, and an empty
    // table falls back to 1.
    int custLink = static_cast<int>(db.Integer("SELECT InvLink FROM CUSTOMER ORDER BY InvLink LIMIT 1 OFFSET ?",
                                               {number % (customers > 0 ? customers : 1)}, 1));
    InsertInvoice(db, number, options.collection ? 2 : 3, now, custLink, orderNum, !options.noItems);
  });
  return number;
}

void AddLineItems(const std::string& path, int invoice) {
  Db db(path);
  InTransaction(db, [&] {
    // Fails without writing when the invoice is missing or already has any line items, so items
    // are never added twice; AfterDisc keeps the value set at creation.
    if (db.Integer("SELECT COUNT(1) FROM INVOICES WHERE InvoiceNum = ?", {invoice}, 0) == 0)
      throw std::runtime_error("No invoice " + std::to_string(invoice));
    if (db.Integer("SELECT COUNT(1) FROM LINEITEM WHERE InvoiceNum = ?", {invoice}, 0) > 0)
      throw std::runtime_error("Invoice " + std::to_string(invoice) + " already has line items");
    InsertItems(db, invoice);
  });
}

std::string ShowInvoice(const std::string& path, int invoice) {
  Db db(path);
  courio::TJson row;
  // Builds the same column-keyed object as RowJson; row stays JSON null when no invoice matched,
  // which the check below tests.
  db.Query("SELECT * FROM INVOICES WHERE InvoiceNum = ?", {invoice}, [&](sqlite3_stmt* st) {
    row = courio::TJson::object();
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const char* name = sqlite3_column_name(st, i);
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL: row[name] = nullptr; break;
        case SQLITE_INTEGER: row[name] = sqlite3_column_int64(st, i); break;
        case SQLITE_FLOAT: row[name] = sqlite3_column_double(st, i); break;
        default: row[name] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
      }
    }
  });
  if (row.is_null()) throw std::runtime_error("No invoice " + std::to_string(invoice));
  return courio::JsonDump(row);
}

void ChangeTransType(const std::string& path, int invoice, int transType) {
  // Single-change case, with the same audit row and rollback behaviour.
  ChangeTransTypes(path, {{invoice, transType}});
}

// All changes share one timestamp and one transaction: a missing invoice rolls back the audit rows
// and updates already made for earlier ones. Missing is detected through the -1 fallback, so a
// stored negative TransType is reported the same way.
void ChangeTransTypes(const std::string& path, const std::vector<TTransTypeChange>& changes) {
  Db db(path);
  InTransaction(db, [&] {
    const std::string stamp = Stamp(courio::Now());
    for (const TTransTypeChange& change : changes) {
      const int invoice = change.invoice;
      long long oldType = db.Integer("SELECT TransType FROM INVOICES WHERE InvoiceNum = ?", {invoice}, -1);
      if (oldType < 0) throw std::runtime_error("No invoice " + std::to_string(invoice));
      long long status = db.Integer("SELECT Status FROM INVOICES WHERE InvoiceNum = ?", {invoice}, 0);
      // The audit row keeps the values before the change.
      std::string data = "InvoiceNum='" + std::to_string(invoice) + "' TransType='" + std::to_string(oldType) +
                         "' Status='" + std::to_string(status) + "'";
      db.Run("INSERT INTO InvoicesAudit (InvoiceNum, TimeStamp, Data) VALUES (?, ?, ?)", {invoice, stamp, data});
      db.Run("UPDATE INVOICES SET TransType = ? WHERE InvoiceNum = ?", {change.transType, invoice});
    }
  });
}

void AssignDriver(const std::string& path, int invoice, const std::string& empNum) {
  Db db(path);
  InTransaction(db, [&] {
    // DriverLink is the employee's latest shift id, or NULL when there is none; the employee
    // itself is not looked up.
    long long link = LatestAttend(db, empNum);
    db.Run("UPDATE INVOICES SET Driver = ?, TimeToDrvr = ?, DriverLink = ? WHERE InvoiceNum = ?",
           {empNum, Stamp(courio::Now()), link < 0 ? courio::TJson() : courio::TJson(link), invoice});
    // A zero change count means no row matched the invoice number, and throwing here rolls the
    // update back.
    if (db.Changes() == 0) throw std::runtime_error("No invoice " + std::to_string(invoice));
  });
}

// front() is valid because a one-element list always yields exactly one id.
int OverringInvoice(const std::string& path, int invoice) { return OverringInvoices(path, {invoice}).front(); }

// Logs one EX040 line per invoice under employee 0001 with a shared timestamp and returns the new
// ACTIVITY ids in input order; invoices are not checked, and duplicates give duplicate lines.
std::vector<int> OverringInvoices(const std::string& path, const std::vector<int>& invoices) {
  Db db(path);
  std::vector<int> ids;
  InTransaction(db, [&] {
    const std::string stamp = Stamp(courio::Now());
    for (int invoice : invoices) {
      db.Run("INSERT INTO ACTIVITY (DATE, ACTCODE, ACTIVITY, EmpNum) VALUES (?, 'EX040', ?, '0001')",
             {stamp, "Invoice " + std::to_string(invoice) + " O/R"});
      ids.push_back(static_cast<int>(db.LastId()));
    }
  });
  return ids;
}

// Opens a new shift copying the employee's current rates, with odometer start and float at 0; an
// earlier open shift is left as it is. LIMIT 1 keeps this to one row even if EMPNUM is duplicated.
int ClockIn(const std::string& path, const std::string& empNum) {
  Db db(path);
  long long id = 0;
  InTransaction(db, [&] {
    if (db.Integer("SELECT COUNT(1) FROM EMPLOYEE WHERE EMPNUM = ?", {empNum}, 0) == 0)
      throw std::runtime_error("No employee " + empNum);
    db.Run("INSERT INTO ATTEND (EmpNum, InDateTime, ClockedOut, OnDelivery, HourlyRate, KmRate, OdoStart, Float) "
           "SELECT EMPNUM, ?, 0, 0, HOURLYRATE, KMRATE, 0, 0 FROM EMPLOYEE WHERE EMPNUM = ? LIMIT 1",
           {Stamp(courio::Now()), empNum});
    id = db.LastId();
  });
  return static_cast<int>(id);
}

// Acts on the latest shift only, whether or not it is already clocked out.
void SetOnDelivery(const std::string& path, const std::string& empNum, bool onDelivery) {
  Db db(path);
  InTransaction(db, [&] {
    long long link = LatestAttend(db, empNum);
    if (link < 0) throw std::runtime_error("No attendance row for " + empNum);
    db.Run("UPDATE ATTEND SET OnDelivery = ? WHERE InvoiceLink = ?", {onDelivery ? 1 : 0, link});
  });
}

// Also clears OnDelivery; calling it twice on the same shift overwrites OutDateTime.
void ClockOut(const std::string& path, const std::string& empNum) {
  Db db(path);
  InTransaction(db, [&] {
    long long link = LatestAttend(db, empNum);
    if (link < 0) throw std::runtime_error("No attendance row for " + empNum);
    db.Run("UPDATE ATTEND SET ClockedOut = 1, OnDelivery = 0, OutDateTime = ? WHERE InvoiceLink = ?",
           {Stamp(courio::Now()), link});
  });
}

// Delete then insert leaves exactly one GLOBAL DAY START row, since SYSDATA has no key for an
// upsert; the value is stored unchecked.
void SetDayStart(const std::string& path, const std::string& value) {
  Db db(path);
  InTransaction(db, [&] {
    db.Run("DELETE FROM SYSDATA WHERE CLASS = 'GLOBAL' AND ITEM = 'DAY START'", courio::TJson::array());
    db.Run("INSERT INTO SYSDATA (CLASS, ITEM, VALUE) VALUES ('GLOBAL', 'DAY START', ?)", {value});
  });
}

// Rates and password stay NULL, and a duplicate EMPNUM is accepted because the column has no
// uniqueness constraint.
void AddEmployee(const std::string& path, const TEmployee& e) {
  Db db(path);
  InTransaction(db, [&] {
    db.Run("INSERT INTO EMPLOYEE (EMPNUM, FirstName, LastName, DoesDeliveries, ACTIVE) VALUES (?, ?, ?, ?, ?)",
           {e.empNum, e.firstName, e.lastName, e.doesDeliveries ? 1 : 0, e.active ? 1 : 0});
  });
}

std::string ShowAttendance(const std::string& path, const std::string& empNum) {
  Db db(path);
  courio::TJson row;
  // With no shift, the -1 from LatestAttend matches no row, so row stays null and the error below
  // is raised.
  db.Query("SELECT * FROM ATTEND WHERE InvoiceLink = ?", {LatestAttend(db, empNum)},
           [&](sqlite3_stmt* st) { row = RowJson(st); });
  if (row.is_null()) throw std::runtime_error("No attendance row for " + empNum);
  return courio::JsonDump(row);
}

// Runs the SQL outside any transaction of its own, so each statement commits separately and an
// error partway leaves the earlier ones applied.
void ExecSql(const std::string& path, const std::string& sql) {
  Db db(path);
  db.Exec(sql);
}

// Returns every row as a JSON array of column-keyed objects, an empty array when none match; only
// the first statement in sql is prepared.
std::string QueryRows(const std::string& path, const std::string& sql) {
  Db db(path);
  courio::TJson rows = courio::TJson::array();
  db.Query(sql, courio::TJson::array(), [&](sqlite3_stmt* st) { rows.push_back(RowJson(st)); });
  return courio::JsonDump(rows);
}

}  // namespace possim
