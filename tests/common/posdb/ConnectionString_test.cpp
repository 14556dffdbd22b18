/*
 * Table-driven checks of the connection-string helpers and of the T-SQL to SQLite rewriter.
 * TranslateConnectionString turns OLE DB strings into FreeTDS ODBC strings, passes ODBC strings
 * through unchanged, and raises EConnectionString for Windows authentication.
 * MaskConnectionString, DescribeConnectionTarget and WithSqliteExtension cover masking, naming the
 * target without its password, and adding the compatibility extension for the SQLite driver.
 * RewriteForSqlite is checked on whole statements, both for forms it changes and for look-alikes
 * it must leave as they are.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/posdb/ConnectionString.hpp"
#include "common/posdb/SqliteRewrite.hpp"

namespace courio::test {
namespace {

// An input and its expected result; the masking test reuses the type with the masked string in
// odbc.
struct TranslationCase {
  const char* oledb;
  const char* odbc;
};

TEST(ConnectionStringTranslation, OleDbStringsBecomeFreeTdsStrings) {
  const TranslationCase cases[] = {
      {"Provider=SQLOLEDB.1;Password=s3cret;Persist Security Info=True;User ID=sa;Initial Catalog=Plinth;"
       "Data Source=POSPC\\SQLEXPRESS",
       "Driver=FreeTDS;Server=POSPC\\SQLEXPRESS;Database=Plinth;UID=sa;PWD=s3cret;TDS_Version=7.4;"
       "ClientCharset=UTF-8"},
      {"Provider=SQLNCLI11;Data Source=10.0.0.5,1433;Initial Catalog=Plinth;User ID=plinth;Password=x",
       "Driver=FreeTDS;Server=10.0.0.5,1433;Database=Plinth;UID=plinth;PWD=x;TDS_Version=7.4;ClientCharset=UTF-8"},
      // Key case, blanks around keys and values, quoted values holding ';'.
      {" provider = SQLOLEDB ; data source = (local)\\PLINTH ; initial catalog = Plinth ; user id = sa ; "
       "password = \"a;b\"\"c\" ",
       "Driver=FreeTDS;Server=127.0.0.1\\PLINTH;Database=Plinth;UID=sa;PWD={a;b\"c};TDS_Version=7.4;"
       "ClientCharset=UTF-8"},
      // A quoted password that begins or ends with a tab keeps it: braced, as a blank would be.
      {"Provider=SQLOLEDB;Data Source=pos;User ID=sa;Password=\"\tpw\t\"",
       "Driver=FreeTDS;Server=pos;UID=sa;PWD={\tpw\t};TDS_Version=7.4;ClientCharset=UTF-8"},
      // One that begins with a quote is braced too, so it never reads back as a quoted value.
      {"Provider=SQLOLEDB;Data Source=pos;User ID=sa;Password=\"'pw\";Initial Catalog=P",
       "Driver=FreeTDS;Server=pos;Database=P;UID=sa;PWD={'pw};TDS_Version=7.4;ClientCharset=UTF-8"},
      {"Provider=SQLOLEDB;Data Source=.;Initial Catalog=P;User ID=DOMAIN\\clerk;Password='it''s'",
       "Driver=FreeTDS;Server=127.0.0.1;Database=P;UID=DOMAIN\\clerk;PWD=it's;TDS_Version=7.4;ClientCharset=UTF-8"},
      {"Provider=SQLOLEDB;Data Source=tcp:pos.local,1500;Application Name=Plinth;Workstation ID=TILL1",
       "Driver=FreeTDS;Server=pos.local,1500;APP=Plinth;WSID=TILL1;TDS_Version=7.4;ClientCharset=UTF-8"},
      {"Integrated Security=False;Data Source=pos;User ID=u;Password=p",
       "Driver=FreeTDS;Server=pos;UID=u;PWD=p;TDS_Version=7.4;ClientCharset=UTF-8"},
      // ODBC strings are used as they stand.
      {"Driver=SQLite3;Database=/var/lib/pos.db", "Driver=SQLite3;Database=/var/lib/pos.db"},
      {"DSN=plinth;UID=sa;PWD=x", "DSN=plinth;UID=sa;PWD=x"},
      {"driver={ODBC Driver 18 for SQL Server};Server=pos;Encrypt=no",
       "driver={ODBC Driver 18 for SQL Server};Server=pos;Encrypt=no"},
  };
  // The input goes into the failure message, so a mismatch names its case.
  for (const auto& c : cases) EXPECT_EQ(TranslateConnectionString(c.oledb), c.odbc) << c.oledb;
}

TEST(ConnectionStringTranslation, WindowsAuthenticationIsReportedAsUnsupported) {
  // Three spellings of Windows authentication (SSPI, Trusted_Connection=yes, Integrated
  // Security=true); each one must raise.
  for (const char* text : {"Provider=SQLOLEDB;Integrated Security=SSPI;Data Source=pos;Initial Catalog=P",
                           "Provider=SQLNCLI;Trusted_Connection=yes;Data Source=pos",
                           "Provider=SQLOLEDB;Integrated Security=true;Data Source=pos"}) {
    try {
      TranslateConnectionString(text);
      // ADD_FAILURE rather than FAIL, so one accepted string does not end the loop before the
      // other strings are tried.
      ADD_FAILURE() << "accepted " << text;
    } catch (const EConnectionString& e) {
      // The message must say the login kind is not supported and mention a SQL Server login.
      EXPECT_NE(std::string(e.what()).find("not supported"), std::string::npos);
      EXPECT_NE(std::string(e.what()).find("SQL Server login"), std::string::npos);
    }
  }
}

TEST(ConnectionStringTranslation, PasswordsAreMasked) {
  // PWD and Password are masked in any case, a braced value is replaced whole including its
  // braces, and other keys keep their text.
  const TranslationCase cases[] = {
      {"Provider=SQLOLEDB;Password=s3cret;User ID=sa", "Provider=SQLOLEDB;Password=***;User ID=sa"},
      {"Driver=FreeTDS;PWD={a;b};UID=sa", "Driver=FreeTDS;PWD=***;UID=sa"},
      {"pwd=x;password=y", "pwd=***;password=***"},
  };
  for (const auto& c : cases) {
    std::string masked = MaskConnectionString(c.oledb);
    EXPECT_EQ(masked, c.odbc);
    // Of these cases only the first holds "s3cret"; the search confirms its value is gone from the
    // result.
    EXPECT_EQ(masked.find("s3cret"), std::string::npos);
  }
}

TEST(ConnectionStringTranslation, TheTargetIsNamedWithoutThePassword) {
  // The server comes from Data Source or Server and the database from Initial Catalog or Database.
  // A DSN is named alone, and a string naming none of these gets a fixed phrase.
  const std::pair<const char*, const char*> cases[] = {
      {"Provider=SQLOLEDB.1;Password=s3cret;User ID=sa;Initial Catalog=Plinth;Data Source=POS01\\SQLEXPRESS",
       "server POS01\\SQLEXPRESS, database Plinth"},
      {"Driver=FreeTDS;Server=10.0.0.5,1433;Database=Plinth;UID=sa;PWD=s3cret", "server 10.0.0.5,1433, database Plinth"},
      {"DSN=plinth;PWD=s3cret", "DSN plinth"},
      {"Driver=SQLite3;Database=/srv/pos.db", "database /srv/pos.db"},
      {"Password=s3cret", "no server or database named"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(DescribeConnectionTarget(text), expected) << text;
}

TEST(ConnectionStringTranslation, TheSqliteDriverGetsTheExtensionOnce) {
  // LoadExt is added after the existing text, reusing a trailing ';' rather than doubling it. A
  // string that already names LoadExt, or whose driver is not SQLite, comes back unchanged.
  EXPECT_EQ(WithSqliteExtension("Driver=SQLite3;Database=/p.db;", "/b/libcourio_tsql.so"),
            "Driver=SQLite3;Database=/p.db;LoadExt=/b/libcourio_tsql.so");
  EXPECT_EQ(WithSqliteExtension("Driver={SQLite3 ODBC Driver};Database=/p.db;LoadExt=/x.so", "/b/l.so"),
            "Driver={SQLite3 ODBC Driver};Database=/p.db;LoadExt=/x.so");
  EXPECT_EQ(WithSqliteExtension("Driver=FreeTDS;Server=pos", "/b/l.so"), "Driver=FreeTDS;Server=pos");
  // The driver may be given as a library path. Only the Driver key counts, so a DSN called sqlite3
  // is not treated as the SQLite driver.
  EXPECT_TRUE(NamesSqliteDriver("Driver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so;Database=x"));
  EXPECT_FALSE(NamesSqliteDriver("DSN=sqlite3;Database=x"));
}

// A T-SQL statement and the SQLite text it must become.
struct RewriteCase {
  const char* tsql;
  const char* sqlite;
};

TEST(SqliteRewrite, TsqlFormsBecomeSqliteForms) {
  // TOP n, with or without parentheses, becomes LIMIT n at the end of its own statement or
  // subquery, placed before a trailing comment. ISNULL becomes IFNULL, N'' loses its N, and
  // DATEADD's unit is quoted. CAST to DATETIME or DATETIME2(p) becomes TSQL_DATETIME and CAST to
  // INT becomes TSQL_INT, while binary collations become BINARY. Unseparated date-times gain
  // dashes, and seconds where missing, but a bare date or an impossible month stays as it is.
  const RewriteCase cases[] = {
      {"SELECT TOP 1 * FROM [Attend] WHERE [InDateTime] > '20240502 06:00:00' AND [InDateTime] < "
       "'20240503 06:00:00' AND [EmpNum] = '0042' ORDER BY [InDateTime] DESC",
       "SELECT * FROM [Attend] WHERE [InDateTime] > '2024-05-02 06:00:00' AND [InDateTime] < "
       "'2024-05-03 06:00:00' AND [EmpNum] = '0042' ORDER BY [InDateTime] DESC LIMIT 1"},
      {"SELECT ISNULL( MAX( InvoiceNum ), -1 ) AS LastInvoiceNum FROM INVOICES",
       "SELECT IFNULL( MAX( InvoiceNum ), -1 ) AS LastInvoiceNum FROM INVOICES"},
      {"UPDATE INVOICES SET DriverLink = MAX_ATTEND.DriverLink FROM ( SELECT MAX( ATTEND.InvoiceLink ) AS DriverLink "
       "FROM ATTEND WHERE EMPNUM = '42' AND InDateTime > CAST( '2024-01-31' AS DATETIME ) AND ISNULL( OutDateTime, "
       "DATEADD( MINUTE, 10, GETDATE() ) ) >= '2024-01-31 14:07:09' ) MAX_ATTEND WHERE INVOICENUM = 1045",
       "UPDATE INVOICES SET DriverLink = MAX_ATTEND.DriverLink FROM ( SELECT MAX( ATTEND.InvoiceLink ) AS DriverLink "
       "FROM ATTEND WHERE EMPNUM = '42' AND InDateTime > TSQL_DATETIME( '2024-01-31' ) AND IFNULL( OutDateTime, "
       "DATEADD( 'MINUTE', 10, GETDATE() ) ) >= '2024-01-31 14:07:09' ) MAX_ATTEND WHERE INVOICENUM = 1045"},
      // TOP inside a subquery ends that subquery; TOP ( n ) and DISTINCT.
      {"SELECT a FROM t WHERE id IN (SELECT TOP 3 id FROM u ORDER BY id) AND b = 1",
       "SELECT a FROM t WHERE id IN (SELECT id FROM u ORDER BY id LIMIT 3) AND b = 1"},
      {"SELECT DISTINCT TOP (2) x FROM t;", "SELECT DISTINCT x FROM t LIMIT 2;"},
      {"SELECT TOP 1 x FROM t WHERE d > '20240101 00:00' -- trailing comment",
       "SELECT x FROM t WHERE d > '2024-01-01 00:00:00' LIMIT 1 -- trailing comment"},
      // Nested CAST with a function inside, DATETIME2 with precision, N'' literals.
      {"SELECT CAST( ISNULL( a, '20240131 10:00:00.5' ) AS DATETIME2(3) ), N'Caf\xC3\xA9'",
       "SELECT TSQL_DATETIME( IFNULL( a, '2024-01-31 10:00:00.5' ) ), 'Caf\xC3\xA9'"},
      // CAST to INT gets the server's strict conversion; a binary collation becomes SQLite's.
      {"SELECT CAST( SUBSTRING( Data, PATINDEX( '%TRANSTYPE=%', Data ) + 11, 1 ) AS INT ) FROM InvoicesAudit",
       "SELECT TSQL_INT( SUBSTRING( Data, PATINDEX( '%TRANSTYPE=%', Data ) + 11, 1 ) ) FROM InvoicesAudit"},
      {"SELECT PATINDEX( '[0-9]', x COLLATE Latin1_General_BIN2 ), y COLLATE sql_latin1_general_cp1_bin FROM t",
       "SELECT PATINDEX( '[0-9]', x COLLATE BINARY ), y COLLATE BINARY FROM t"},
      // Left alone: other CASTs and collations, literals of other shapes, names inside strings and brackets.
      {"SELECT CAST( a AS INTEGER ), CAST( b AS VARCHAR(10) ), c COLLATE NOCASE, d COLLATE Latin1_General_CI_AS FROM t",
       "SELECT CAST( a AS INTEGER ), CAST( b AS VARCHAR(10) ), c COLLATE NOCASE, d COLLATE Latin1_General_CI_AS FROM t"},
      {"SELECT 'TOP 1 ISNULL(x)', [ISNULL], '20241301 10:00:00', '20240131', 'it''s' FROM t",
       "SELECT 'TOP 1 ISNULL(x)', [ISNULL], '20241301 10:00:00', '20240131', 'it''s' FROM t"},
      {"UPDATE attend SET OnDelivery = 0 WHERE InvoiceLink = 7", "UPDATE attend SET OnDelivery = 0 WHERE InvoiceLink = 7"},
  };
  // Each failure message names the T-SQL input.
  for (const auto& c : cases) EXPECT_EQ(RewriteForSqlite(c.tsql), c.sqlite) << c.tsql;
}

}  // namespace
}  // namespace courio::test
