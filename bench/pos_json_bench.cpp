// Converts a 100,000-row POS result set to JSON through the database manager
// (ODBC, SQLite3 driver, the service's JSON rules) and prints it beside its
// anchors on the same file: a bare ODBC fetch loop that reads every value
// and writes nothing (the ODBC layer's own cost, the fair limit), and the same
// query with `sqlite3 -json`.
//
//   pos_json_bench [ROWS]

#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "PosShop.hpp"
#include "common/posdb/implDBManagerPlinth.hpp"

namespace {

// Turns a steady_clock duration into seconds as a double, which every rate and timing printed
// below divides by.
double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Every row and value of `sql` through plain ODBC calls, each column read
// with the C type the database manager uses for it; returns the bytes read.
size_t BareFetch(const std::string& connection, const std::string& sql) {
  // The three handles are allocated environment, then connection, then statement, each from the
  // one before, and freed in the reverse order at the end.
  SQLHENV env = nullptr;
  SQLHDBC dbc = nullptr;
  SQLHSTMT stmt = nullptr;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  // The ODBC 3 behaviour must be set on the environment before a connection handle is allocated
  // from it.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  // Copied because SQLDriverConnect and SQLExecDirect take a non-const SQLCHAR pointer.
  std::string conn = connection;
  if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(conn.data()), SQL_NTS, nullptr, 0,
                                      nullptr, SQL_DRIVER_NOPROMPT)))
    throw std::runtime_error("bare ODBC connect failed");
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
  std::string text = sql;
  if (!SQL_SUCCEEDED(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS)))
    throw std::runtime_error("bare ODBC query failed");
  // The column count sizes `types`; SQLDescribeCol numbers columns from 1, so column i's SQL type
  // lands in types[i - 1], and the fetch loop switches on it.
  SQLSMALLINT count = 0;
  SQLNumResultCols(stmt, &count);
  std::vector<SQLSMALLINT> types(static_cast<size_t>(count));
  for (SQLSMALLINT i = 1; i <= count; ++i) {
    SQLCHAR name[256];
    SQLSMALLINT nameLen = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    SQLDescribeCol(stmt, static_cast<SQLUSMALLINT>(i), name, sizeof name, &nameLen, &types[static_cast<size_t>(i - 1)],
                   &size, &digits, &nullable);
  }
  // Counts what was read: the fixed size of each integer, double or timestamp value (even when
  // NULL), plus the reported length of each non-empty text value.
  size_t bytes = 0;
  // A text value longer than this buffer is cut short, but `ind` still reports its full length, so
  // the byte count stays whole.
  char buffer[8192];
  while (SQL_SUCCEEDED(SQLFetch(stmt))) {
    for (SQLSMALLINT i = 1; i <= count; ++i) {
      const auto col = static_cast<SQLUSMALLINT>(i);
      SQLLEN ind = 0;
      switch (types[static_cast<size_t>(i - 1)]) {
        case SQL_BIT:
        case SQL_TINYINT:
        case SQL_SMALLINT:
        case SQL_INTEGER:
        case SQL_BIGINT: {
          SQLBIGINT v = 0;
          SQLGetData(stmt, col, SQL_C_SBIGINT, &v, sizeof v, &ind);
          bytes += sizeof v;
          break;
        }
        case SQL_REAL:
        case SQL_FLOAT:
        case SQL_DOUBLE: {
          double v = 0;
          SQLGetData(stmt, col, SQL_C_DOUBLE, &v, sizeof v, &ind);
          bytes += sizeof v;
          break;
        }
        case SQL_TYPE_TIMESTAMP:
        case SQL_TIMESTAMP: {
          SQL_TIMESTAMP_STRUCT v{};
          SQLGetData(stmt, col, SQL_C_TYPE_TIMESTAMP, &v, sizeof v, &ind);
          bytes += sizeof v;
          break;
        }
        default:
          // Text and any other type are fetched as characters; `ind` is negative for NULL and zero
          // for an empty string, and neither adds to the count.
          if (SQL_SUCCEEDED(SQLGetData(stmt, col, SQL_C_CHAR, buffer, sizeof buffer, &ind)) && ind > 0)
            bytes += static_cast<size_t>(ind);
          break;
      }
    }
  }
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 100,000 rows when no argument is given.
  const long rows = argc > 1 ? std::atol(argv[1]) : 100000;
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/pos-json-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string db = dir + "/pos.db";
  int rc = 0;
  try {
    possim::InitDatabase(db);
    // Builds rows 1..rows that stress the JSON rules, with quotes in names, newlines in notes and
    // a NULL note on every third row; for i = 3: EmpNum '0003', Name 'Customer "3" O'Brien',
    // Amount 3.75, Flag 1, Stamp '2024-05-04 03:03:21', Note NULL.
    possim::ExecSql(db,
                    "CREATE TABLE BENCH (ID INTEGER PRIMARY KEY, EmpNum VARCHAR(10) COLLATE NOCASE, "
                    "Name VARCHAR(60) COLLATE NOCASE, Amount FLOAT, Flag BIT, Stamp DATETIME, Note VARCHAR(80));"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                        std::to_string(rows) +
                        ") INSERT INTO BENCH SELECT i, printf('%04d', i % 100), 'Customer \"' || i || '\" O''Brien', "
                        "i * 1.25, i % 2, printf('2024-05-%02d %02d:%02d:%02d', 1 + i % 28, i % 24, i % 60, "
                        "(i * 7) % 60), CASE WHEN i % 3 = 0 THEN NULL ELSE 'line ' || i || char(10) || 'next' END "
                        "FROM n;");

    // With NoCreat=1 the SQLite3 ODBC driver opens only an existing file instead of creating an
    // empty one.
    const std::string connection = "Driver=SQLite3;Database=" + db + ";NoCreat=1";
    courio::TDBManagerPlinth manager;
    manager.SetConnectionString(connection);
    manager.Open();

    // The first run warms the file cache and, for the manager, the caller's
    // string (a caller that keeps it, as a worker's pass can, writes the
    // next result into the same memory).
    std::string json;
    // Run 0 is kept apart as `first`; `best` is the fastest of runs 1 to 3, which is the "best of
    // 3" printed.
    double best = 1e9, first = 0;
    for (int run = 0; run < 4; ++run) {
      auto t0 = std::chrono::steady_clock::now();
      // The same `json` string is passed on every run, so runs 1 to 3 write into memory the
      // previous run already sized.
      manager.QueryJSONFmt("SELECT * FROM BENCH", {}, json);
      double s = Seconds(std::chrono::steady_clock::now() - t0);
      if (run == 0) first = s;
      if (run > 0 && s < best) best = s;
    }
    size_t bareBytes = 0;
    double bestBare = 1e9;
    for (int run = 0; run < 4; ++run) {
      auto t0 = std::chrono::steady_clock::now();
      // Only the last run's byte count is kept; each run reads the same table, so every run
      // returns the same count.
      bareBytes = BareFetch(connection, "SELECT * FROM BENCH");
      double s = Seconds(std::chrono::steady_clock::now() - t0);
      if (run > 0 && s < bestBare) bestBare = s;
    }
    std::printf("manager  QueryJSONFmt : %ld rows, %zu bytes, best of 3 %.3f s, %.0f rows/s "
                "(first, into a new string: %.3f s)\n",
                rows, json.size(), best, rows / best, first);
    // The ratio is bare time over manager time, so 1.00x means the manager matches the bare loop;
    // for example 0.5 s bare against 1.0 s for the manager prints 0.50x.
    std::printf("bare ODBC fetch loop  : %ld rows, %zu bytes read, best of 3 %.3f s, %.0f rows/s; "
                "manager = %.2fx of it\n",
                rows, bareBytes, bestBare, rows / bestBare, bestBare / best);

    // The database path is single-quoted for the shell that popen runs.
    const std::string cmd = "sqlite3 -json '" + db + "' 'SELECT * FROM BENCH'";
    double bestCli = 1e9;
    size_t cliBytes = 0;
    for (int run = 0; run < 4; ++run) {
      auto t0 = std::chrono::steady_clock::now();
      FILE* p = popen(cmd.c_str(), "r");
      if (p == nullptr) throw std::runtime_error("cannot run sqlite3");
      char buf[65536];
      size_t n, total = 0;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) total += n;
      int status = pclose(p);
      double s = Seconds(std::chrono::steady_clock::now() - t0);
      // A non-zero status from pclose, such as when sqlite3 is missing or fails, ends the run with
      // an error.
      if (status != 0) throw std::runtime_error("sqlite3 -json failed");
      cliBytes = total;
      if (run > 0 && s < bestCli) bestCli = s;
    }
    std::printf("sqlite3 -json         : %ld rows, %zu bytes, best of 3 %.3f s, %.0f rows/s\n", rows, cliBytes,
                bestCli, rows / bestCli);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pos_json_bench: %s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  // The error_code overload keeps cleanup from throwing, so `rc` is still returned after a
  // failure.
  fs::remove_all(dir, ec);
  return rc;
}
