/*
 * TDBManagerODBC fronts the connection state kept in Impl. The constructor allocates an ODBC 3
 * environment, and SetConnectionString only stores text that is translated when a connection
 * opens. Each statement call first runs EnsureOpen, which opens lazily or reopens after a loss.
 * OpenQuery, ExecuteRows and the JSON writing run inside Guarded, which records the last error,
 * marks the connection broken on a connection-class failure and reports to the status board.
 * Results come back as TODBCQuery objects that own their statement handle, and the transaction
 * calls are plain statements on the same connection.
 */
#include "common/posdb/clsDBManagerODBC.hpp"

#include "common/log/LogFacility.hpp"
#include "common/log/intfLogManager.hpp"
#include "common/posdb/ODBCInternals.hpp"
#include "common/status/StatusBoard.hpp"
#include "common/util/StrUtils.hpp"

namespace courio {

namespace {
// Frees a statement handle unless released.
struct StmtHolder {
  SQLHSTMT st;
  // Frees the statement when an exception leaves the scope before Release hands it to a
  // TODBCQuery.
  ~StmtHolder() {
    if (st != nullptr) SQLFreeHandle(SQL_HANDLE_STMT, st);
  }
  SQLHSTMT Release() {
    SQLHSTMT s = st;
    st = nullptr;
    return s;
  }
};
}  // namespace

TDBManagerODBC::TDBManagerODBC() : impl_(std::make_unique<Impl>()) {
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &impl_->env)))
    throw EDBError("Cannot allocate an ODBC environment");
  // ODBC requires the version attribute on the environment before any connection handle is
  // allocated from it.
  SQLSetEnvAttr(impl_->env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  impl_->board = FindStatusBoard();
}

TDBManagerODBC::~TDBManagerODBC() {
  // The connection and its queries go before the environment it was allocated from.
  impl_->CloseConnection();
  if (impl_->env != nullptr) SQLFreeHandle(SQL_HANDLE_ENV, impl_->env);
}

void TDBManagerODBC::SetConnectionString(const std::string& text) {
  impl_->connectionString = text;
  impl_->haveConnectionString = true;
}

const std::string& TDBManagerODBC::ConnectionString() const { return impl_->connectionString; }

void TDBManagerODBC::Close() { impl_->CloseConnection(); }

void TDBManagerODBC::SetWideText(bool wide) {
  // wideText takes effect on the live connection at once, and wideTextSetting keeps the choice
  // across reconnects, where OpenConnection reads it.
  impl_->wideTextSetting = wide;
  impl_->wideText = wide;
}

bool TDBManagerODBC::IsSqlite() const { return impl_->connected && impl_->sqlite; }

// Not const, because LooksDead may ask the driver or stat the SQLite file.
bool TDBManagerODBC::IsConnected() { return impl_->connected && !impl_->broken && !impl_->LooksDead(); }

void TDBManagerODBC::Open() {
  // Closes first, so Open always makes a fresh connection even when one is live. It runs outside
  // Guarded, so a failure here does not set lastError.
  impl_->CloseConnection();
  try {
    impl_->OpenConnection();
  } catch (const std::exception& e) {
    if (impl_->board) impl_->board->PeerAnswered("POS", false, e.what());
    throw;
  }
  if (impl_->board) impl_->board->PeerAnswered("POS", true, "");
}

bool TDBManagerODBC::BeginTransaction() { return Execute("BEGIN TRANSACTION"); }
bool TDBManagerODBC::RollbackTransaction() { return Execute("ROLLBACK TRANSACTION"); }
bool TDBManagerODBC::CommitTransaction() { return Execute("COMMIT TRANSACTION"); }

namespace {
// Runs `body`; a failure is stored, logged through the log manager (the
// message alone) and raised again.
// The status board hears that the POS answered, or that the connection is gone.
template <class F>
void Guarded(TDBManagerODBC::Impl& impl, F&& body) {
  try {
    body();
    if (impl.board) impl.board->PeerAnswered("POS", true, "");
  } catch (const EDBError& e) {
    impl.lastError = e.what();
    // Only connection-class failures mark the connection broken and tell the board the POS is
    // gone; after other errors, the next call reuses the connection.
    if (e.ConnectionLost()) impl.broken = true;
    if (e.ConnectionLost() && impl.board) impl.board->PeerAnswered("POS", false, e.what());
    ManagerLog(impl.lastError);
    throw;
  } catch (const std::exception& e) {
    impl.lastError = e.what();
    ManagerLog(impl.lastError);
    throw;
  }
}
}  // namespace

void TDBManagerODBC::OpenQuery(const std::string& sql, TDBQuery& query) {
  Guarded(*impl_, [&] {
    impl_->EnsureOpen();
    StmtHolder holder{impl_->NewStatement()};
    std::string text = impl_->Prepare(sql);
    SQLRETURN rc =
        SQLExecDirect(holder.st, reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()));
    // SQL_NO_DATA is not an error here; for example, a searched update that touched no rows
    // returns it.
    if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc)) throw DiagError(SQL_HANDLE_STMT, holder.st, "The statement failed");
    // Skip leading results without columns (row counts of earlier statements).
    SQLSMALLINT cols = 0;
    SQLNumResultCols(holder.st, &cols);
    while (cols == 0) {
      rc = SQLMoreResults(holder.st);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) throw DiagError(SQL_HANDLE_STMT, holder.st, "The statement failed");
      SQLNumResultCols(holder.st, &cols);
    }
    // Ownership of the statement passes to the query here, and Describe then Fetch leave it on its
    // first row.
    auto q = std::make_unique<TODBCQuery>(impl_.get(), holder.Release());
    q->Describe();
    q->Fetch();
    query = std::move(q);
  });
}

void TDBManagerODBC::OpenQueryFmt(const std::string& format, std::initializer_list<TFmtArg> args, TDBQuery& query) {
  OpenQuery(FormatFmt(format, args), query);
}

void TDBManagerODBC::FreeQuery(TDBQuery& query) { query.reset(); }

bool TDBManagerODBC::ExecuteRows(const std::string& sql, long long& rowsAffected) {
  Guarded(*impl_, [&] {
    impl_->EnsureOpen();
    StmtHolder holder{impl_->NewStatement()};
    std::string text = impl_->Prepare(sql);
    SQLRETURN rc =
        SQLExecDirect(holder.st, reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()));
    if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc)) throw DiagError(SQL_HANDLE_STMT, holder.st, "The statement failed");
    SQLLEN rows = 0;
    // rows stays 0 for SQL_NO_DATA and becomes -1 when the driver cannot report a count.
    if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(SQLRowCount(holder.st, &rows))) rows = -1;
    rowsAffected = rows;
    // Later results can carry the errors of later statements in the batch.
    while (true) {
      rc = SQLMoreResults(holder.st);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) throw DiagError(SQL_HANDLE_STMT, holder.st, "The statement failed");
    }
  });
  // Always true; a failure leaves through the exception that Guarded raises again.
  return true;
}

bool TDBManagerODBC::Execute(const std::string& sql) {
  long long rows = 0;
  return ExecuteRows(sql, rows);
}

bool TDBManagerODBC::ExecuteFmt(const std::string& format, std::initializer_list<TFmtArg> args) {
  return Execute(FormatFmt(format, args));
}

bool TDBManagerODBC::ExecuteRowsFmt(const std::string& format, std::initializer_list<TFmtArg> args,
                                    long long& rowsAffected) {
  return ExecuteRows(FormatFmt(format, args), rowsAffected);
}

std::string TDBManagerODBC::QueryString(const std::string& sql, const std::string& fieldName) {
  TDBQuery q;
  OpenQuery(sql, q);
  std::string result;
  // An empty result gives "" here, and 0 in QueryInteger.
  if (!q->Eof()) result = q->AsString(fieldName);
  FreeQuery(q);
  return result;
}

int TDBManagerODBC::QueryInteger(const std::string& sql, const std::string& fieldName) {
  TDBQuery q;
  OpenQuery(sql, q);
  long long result = 0;
  if (!q->Eof()) result = q->AsInteger(fieldName);
  FreeQuery(q);
  return static_cast<int>(result);
}

void TDBManagerODBC::QueryJSONFmt(const std::string& format, std::initializer_list<TFmtArg> args, std::string& json) {
  TDBQuery q;
  OpenQueryFmt(format, args, q);
  // Written into the caller's string, whose room a caller that keeps it
  // reuses (a large result then costs no fresh memory); empty on failure.
  json.clear();
  try {
    // The open above is guarded on its own; this second guard covers Fetch failures met while the
    // rows are being written.
    Guarded(*impl_, [&] { AppendQueryJson(*q, json); });
  } catch (...) {
    json.clear();
    throw;
  }
  FreeQuery(q);
}

// The unseparated forms: SQL Server reads 'yyyy-mm-dd ...' day-first for
// datetime under a day-month-year login language, these never.
std::string TDBManagerODBC::DateToSQL(TDateTime value) { return QuotedStr(FormatDateTime("yyyymmdd", value)); }
std::string TDBManagerODBC::DateTimeToSQL(TDateTime value) {
  return QuotedStr(FormatDateTime("yyyymmdd hh:nn:ss", value));
}
std::string TDBManagerODBC::TimeToSQL(TDateTime value) { return QuotedStr(FormatDateTime("hh:nn:ss", value)); }

// Holds the message of the last failure seen by Guarded; a later success does not clear it.
std::string TDBManagerODBC::GetLastError() { return impl_->lastError; }

}  // namespace courio
