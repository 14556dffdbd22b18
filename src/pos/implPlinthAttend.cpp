/*
 * Reads and writes driver attendance in the POS database: the business-day window, employee
 * records and clock-in rows. Initialise must run first: it keeps the database manager and parses
 * the SYSDATA business-day start. Window turns that start and the current time into the SQL start
 * and end literals that bound the attendance queries. QueryRows runs a formatted query and turns
 * its JSON text into an array, which is empty when the query fails or finds no rows.
 * ClockInEmployee reads the employee's rates, writes all numbers as fixed ten-decimal text and
 * inserts at most one row per driver and clock-in time.
 */
#include "pos/implPlinthAttend.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/di/clsDIFactory.hpp"
#include "common/log/LogFacility.hpp"
#include "common/util/StrUtils.hpp"

namespace courio {
namespace {

// Whole milliseconds per day, so day arithmetic is exact integer arithmetic.
constexpr long long kMsPerDayInt = 86400000LL;

const char* const kSysDataQuery = "SELECT VALUE FROM SYSDATA WHERE CLASS = %s AND ITEM = %s";
// One row per active employee who does deliveries: the attendance row with the latest InDateTime
// strictly inside the window, or null attendance columns when there is none (both joins are left
// joins).
const char* const kCurrentAttendQuery =
    "SELECT EMPLOYEE.EMPNUM as EmpNum, ATTEND.InDateTime, ATTEND.OutDateTime, ATTEND.ClockedOut, ATTEND.OnDelivery, "
    "ATTEND.InvoiceLink FROM EMPLOYEE LEFT JOIN ( SELECT EMPNUM, MAX( InDateTime ) AS MaxInDateTime FROM ATTEND WHERE InDateTime > %s "
    "AND InDateTime < %s GROUP BY EMPNUM ) ATT ON ATT.EMPNUM = EMPLOYEE.EMPNUM LEFT JOIN ATTEND ON ATTEND.EMPNUM = "
    "EMPLOYEE.EMPNUM AND ATTEND.InDateTime = ATT.MaxInDateTime WHERE DoesDeliveries = 1 AND ACTIVE = 1";
// Ties on InDateTime go to the highest InvoiceLink.
const char* const kEmployeeAttendQuery =
    "SELECT TOP 1 * FROM [Attend] WHERE [InDateTime] > %s AND [InDateTime] < %s AND [EmpNum] = %s ORDER BY "
    "[InDateTime] DESC, [InvoiceLink] DESC";
const char* const kEmployeeQuery = "SELECT * FROM EMPLOYEE WHERE EMPNUM = %s";
// Never a second row for a clock-in already there (the same driver and time),
// inside the business day or not: the cloud may list one change many times.
const char* const kClockInStatement =
    "INSERT INTO [ATTEND] ( [EmpNum], [InDateTime], [HourlyRate], [KmRate], [OdoStart], [Float] ) SELECT %s, %s, %s, "
    "%s, %s, %s WHERE NOT EXISTS ( SELECT 1 FROM [ATTEND] WHERE [EmpNum] = %s AND [InDateTime] = %s )";

// Rounds to whole milliseconds, so the day arithmetic below works on exact integers.
long long ToMs(TDateTime t) { return std::llround(t * kMsPerDay); }

// Floors instead of truncating toward zero: FloorDiv(-1, 86400000) is -1, so a time just before
// day 0 belongs to day -1.
long long FloorDiv(long long a, long long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// A rate of the employee record: null reads 0; a number, or a number
// written as text (how some drivers hand out decimals), as it is.
double RateValue(const TJson& value, const char* name) {
  if (value.is_null()) return 0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string text = Trim(value.get<std::string>());
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // A text counts only when all of it is one finite number: "12.5" reads 12.5, while "12.5x", ""
    // and "inf" fall through to the throw.
    if (!text.empty() && end == text.c_str() + text.size() && std::isfinite(v)) return v;
  }
  throw std::invalid_argument(std::string("The employee's ") + name + " is not a number : " + JsonDump(value));
}

// Reads `digits` decimal digits (at least min, at most max) at pos.
bool Number(std::string_view s, size_t& pos, size_t minDigits, size_t maxDigits, int& out) {
  size_t n = 0;
  out = 0;
  // Stops after maxDigits, so reading hours from "123:00" gives 12 and leaves pos on '3', which
  // then fails the ':' check.
  while (pos < s.size() && n < maxDigits && s[pos] >= '0' && s[pos] <= '9') {
    out = out * 10 + (s[pos] - '0');
    ++pos;
    ++n;
  }
  return n >= minDigits;
}

}  // namespace

// Kind 0 gives the start of the business day that holds now, kind 1 its end (the next start); any
// other kind gives 0.
TDateTime BusinessDayBound(int kind, TDateTime now, TDateTime dayStart) {
  if (kind != 0 && kind != 1) return 0;
  const long long nowMs = ToMs(now);
  const long long startMs = ToMs(dayStart);
  long long day = FloorDiv(nowMs, kMsPerDayInt);
  const long long t = nowMs - day * kMsPerDayInt;
  // Only dayStart's time of day counts; any date part in it is dropped.
  const long long s = startMs - FloorDiv(startMs, kMsPerDayInt) * kMsPerDayInt;
  // Before today's start time, now still belongs to the business day begun yesterday. Example:
  // start 06:00 (0.25), now 02:24 of day 45000 (45000.1): t < s, day becomes 44999, and the bounds
  // are 44999.25 and 45000.25.
  if (t < s) --day;
  return static_cast<double>((day + kind) * kMsPerDayInt + s) / kMsPerDay;
}

// Accepts H:MM or H:MM:SS with a one- or two-digit hour, optionally followed by AM or PM in any
// case; the result is a fraction of a day.
bool TryParseDayStart(std::string_view text, TDateTime& value) {
  const std::string s = Trim(text);
  size_t pos = 0;
  int h = 0, m = 0, sec = 0;
  if (!Number(s, pos, 1, 2, h) || pos >= s.size() || s[pos] != ':') return false;
  ++pos;
  if (!Number(s, pos, 2, 2, m)) return false;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!Number(s, pos, 2, 2, sec)) return false;
  }
  while (pos < s.size() && s[pos] == ' ') ++pos;
  const std::string marker = UpperAscii(s.substr(pos));
  if (marker == "AM" || marker == "PM") {
    if (h < 1 || h > 12) return false;
    // 12 AM becomes hour 0 and 12 PM hour 12. Example: "6:30 PM" gives 18:30, so
    // (18*60+30)*60/86400 = 0.7708...
    h = h % 12 + (marker == "PM" ? 12 : 0);
  } else if (!marker.empty() || h > 23) {
    return false;
  }
  if (m > 59 || sec > 59) return false;
  value = ((h * 60 + m) * 60 + sec) / 86400.0;
  return true;
}

// The result always has exactly ten decimals, rounded to ten significant digits.
std::string FixedDecimal10(double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("A number to write is not finite");
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.9e", value);  // 10 significant digits
  const double rounded = std::strtod(buf, nullptr);
  const int exponent = std::atoi(std::strchr(buf, 'e') + 1);
  // Printed with no more decimals than the significant digits reach (so no
  // digits of the binary approximation show), then padded with zeros.
  const int decimals = std::clamp(9 - exponent, 0, 10);
  // Example 12.5: exponent 1, so 8 decimals give "12.50000000", padded to "12.5000000000". For
  // 1e12 the decimals clamp to 0, giving "1000000000000." plus ten zeros.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, rounded);
  std::string text = buf;
  if (decimals == 0) text += '.';
  return text + std::string(static_cast<size_t>(10 - decimals), '0');
}

void TPlinthAttend::Initialise(IDBManagerPtr db) {
  db_ = std::move(db);
  // db_ is set before the check, so a null manager leaves db_ null and Window keeps refusing.
  if (!db_) throw std::invalid_argument("TPlinthAttend needs a POS database manager");
  const std::string text = FetchSysDataValue("GLOBAL", "DAY START");
  TDateTime parsed = 0;
  // A day start that does not parse stops initialisation, since no window can be computed without
  // it.
  if (!TryParseDayStart(text, parsed))
    throw std::invalid_argument("The business-day start '" + text +
                                "' (SYSDATA CLASS 'GLOBAL', ITEM 'DAY START') is not a time of day");
  dayStart_ = parsed;
}

std::string TPlinthAttend::FetchSysDataValue(const std::string& cls, const std::string& item) {
  return db_->QueryString(FormatFmt(kSysDataQuery, {QuotedStr(cls), QuotedStr(item)}), "VALUE");
}

void TPlinthAttend::Window(std::string& start, std::string& end) {
  if (!db_) throw std::logic_error("TPlinthAttend is not initialised");
  const TDateTime now = Now();
  start = db_->DateTimeToSQL(BusinessDayBound(0, now, dayStart_));
  end = db_->DateTimeToSQL(BusinessDayBound(1, now, dayStart_));
}

void TPlinthAttend::QueryRows(const std::string& format, std::initializer_list<TFmtArg> args, TJson& rows) {
  std::string json;
  db_->QueryJSONFmt(format, args, json);
  TJson doc;
  // Empty text, unparsable JSON, a non-array and an empty array all give an empty array.
  if (!json.empty() && TryParseJson(json, doc) && doc.is_array() && !doc.empty())
    rows = std::move(doc);
  else
    rows = TJson::array();
}

bool TPlinthAttend::FetchCurretAttendJSON(TJson& attend) {
  attend = TJson::array();
  // Any failure (not initialised, window or query) is logged and returns false with an empty
  // array.
  try {
    std::string start, end;
    Window(start, end);
    QueryRows(kCurrentAttendQuery, {start, end}, attend);
    return true;
  } catch (const std::exception& e) {
    attend = TJson::array();
    Log(TLogLevel::Exception, "[TPlinthAttend.FetchCurretAttendJSON] Error : %", {e.what()});
    return false;
  }
}

void TPlinthAttend::FetchEmployeeAttendJSON(const std::string& empNum, TJson& attend) {
  attend = TJson::array();
  // Errors are only logged, so the caller sees an empty array, the same as when there is no row.
  try {
    std::string start, end;
    Window(start, end);
    QueryRows(kEmployeeAttendQuery, {start, end, QuotedStr(empNum)}, attend);
  } catch (const std::exception& e) {
    attend = TJson::array();
    Log(TLogLevel::Exception, "[TPlinthAttend.FetchEmployeeAttendJSON] Error : %", {e.what()});
  }
}

bool TPlinthAttend::FetchEmployeeJSON(const std::string& empNum, TJson& employee) {
  // Unlike the attendance fetches, database errors here reach the caller.
  if (!db_) throw std::logic_error("TPlinthAttend is not initialised");
  QueryRows(kEmployeeQuery, {QuotedStr(empNum)}, employee);
  // Only exactly one row counts; zero or several rows give an empty array and false.
  const bool found = employee.size() == 1;
  if (!found) employee = TJson::array();
  Log(TLogLevel::Info, "[TPlinthAttend.FetchEmployeeJSON] Employee: %", {JsonDump(employee)});
  LogFacility::Instance().Flush(true);
  return found;
}

void TPlinthAttend::ClockInEmployee(const std::string& empNum, TDateTime inDateTime, double odoStart,
                                    double floatAmount) {
  TJson employee;
  const bool found = FetchEmployeeJSON(empNum, employee);
  Log(TLogLevel::Info, "[TPlinthAttend.ClockInEmployee] Fetch Employee : %", {found});
  Log(TLogLevel::Info, "[TPlinthAttend.ClockInEmployee] Employee : %", {JsonDump(employee)});
  LogFacility::Instance().Flush(true);
  // An unknown employee gets no clock-in and raises no error.
  if (employee.empty()) return;
  const double hourlyRate = RateValue(JsonGet(employee[0], "HOURLYRATE"), "HOURLYRATE");
  const double kmRate = RateValue(JsonGet(employee[0], "KMRATE"), "KMRATE");
  const std::string emp = QuotedStr(empNum), in = db_->DateTimeToSQL(inDateTime);
  // Driver and time are passed twice, once for the row and once for the NOT EXISTS guard, so a
  // repeated clock-in inserts nothing.
  db_->ExecuteFmt(kClockInStatement, {emp, in, FixedDecimal10(hourlyRate), FixedDecimal10(kmRate),
                                      FixedDecimal10(odoStart), FixedDecimal10(floatAmount), emp, in});
}

bool TPlinthAttend::IsClockedOut(const TJson& attend) {
  // No attendance row in the window counts as clocked out.
  if (!attend.is_array() || attend.empty()) return true;
  return AttendFlag(attend[0], "ClockedOut");
}

void RegisterPlinthAttend(IPlinthDI& di) { di.AddFactory(IPlinthAttend::IID, MakeFactory<TPlinthAttend>()); }
void UnregisterPlinthAttend(IPlinthDI& di) { di.RemoveFactory(IPlinthAttend::IID); }

}  // namespace courio
