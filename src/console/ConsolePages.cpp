// The two working pages of the console: the settings editor and the
// database-query page. Both build JSON page data and render their template;
// every statement runs on the console's own connection, under the store's
// lock (TConsoleStatements).
#include <cstdio>

#include "common/log/LogFacility.hpp"
#include "common/util/StrUtils.hpp"
#include "console/ConsoleStatements.hpp"
#include "console/URLTools.hpp"
#include "console/ViewRenderer.hpp"
#include "console/implCourioHTTP.hpp"

namespace courio {
namespace {

const char* const kDefaultQuery = "SELECT * FROM | WHERE 1=1";

// A technician's text as one log line: control characters (line ends
// above all, which would let a query forge log lines) written as escapes.
std::string OneLine(const std::string& text) {
  // Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable. For example, "a\nb"
  // becomes a, backslash, n, b, and byte 0x01 becomes \x01.
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else out += static_cast<char>(c);
  }
  return out;
}

// A cell of the result table: null is empty, numbers in decimal, texts as
// stored; escaped, so stored mark-up shows as text.
std::string CellText(const TJson& value) { return HtmlEscape(JsonAsText(value)); }

}  // namespace

// The fixed list of rows offered in the settings menu, built once on first use.
const std::vector<std::string>& TCourioHTTP::SettingsNames() {
  static const std::vector<std::string> kNames = {
      "WebService",          "Account",      "Store",             "NewInvoice",
      "RemoteChanges",       "DriverAssigned", "RemoteDriverChanges", "DriverEvents",
      "CollectToDelivery",   "DeliveryToCollect", "InvoiceOverring", "Uploader",
  };
  return kNames;
}

std::string TCourioHTTP::Handle_Settings(const TConsoleRequest& request) {
  TJson data = TJson::object();
  TURLTools url;
  url.Parse(request.url);
  data["Settings"] = SettingsNames();
  // Only a path with exactly three segments names a row; its third segment is the row's Name.
  if (url.Segments.size() == 3) {
    const std::string name = url.Segments[2];
    data["Setting"] = name;
    TConsoleStatements& statements = Statements();
    if (SameText(request.method, "POST")) {
      TURLTools form;
      form.Parse(request.body);
      TJson newValue = TJson::object();
      // Each posted field becomes a string member. The whole Value is replaced, so fields not
      // posted are dropped from the row.
      for (const auto& [field, value] : form.Params) newValue[field] = form.Param(field);
      data["NewValue"] = newValue;
      statements.Execute("UPDATE settings SET Value = " + QuotedStr(JsonDump(newValue)) +
                         " WHERE Name = " + QuotedStr(name));
      Log(TLogLevel::Info, "[TCourioHTTP.Handle_Settings] Settings row % changed", {OneLine(name)});
    }
    // The row is read back after any update, so the page shows what is stored.
    TJson row = ParseJson(statements.ExecuteJSON("SELECT * FROM settings WHERE name = " + QuotedStr(name)));
    data["Row"] = row;
    if (!row.is_array() || row.empty()) throw std::runtime_error("There is no settings row named '" + name + "'");
    TJson values;
    // An empty array is accepted as well as an object, so a row whose Value is [] still opens with
    // an empty form.
    if (!TryParseJson(JsonAsText(JsonGet(row[0], "Value")), values) ||
        !(values.is_object() || (values.is_array() && values.empty())))
      throw std::runtime_error("The value of the settings row '" + name + "' is not a JSON object");
    data["Values"] = values;
    TJson formData = TJson::array();
    for (const auto& [key, value] : values.items()) formData.push_back({{"Name", key}, {"Value", value}});
    data["FormData"] = formData;
  }
  return RenderView("settings.html", data);
}

std::string TCourioHTTP::Handle_DatabaseQuery(const TConsoleRequest& request) {
  TJson data = TJson::object();
  if (SameText(request.method, "POST")) {
    TURLTools form;
    form.Parse(request.body);
    const std::string query = form.Param("query");
    data["Query"] = query;
    // The query is logged on one line before it runs, whatever the action.
    Log(TLogLevel::Info, "[TCourioHTTP.Handle_DatabaseQuery] Query : %", {OneLine(query)});
    Log(TLogLevel::Info, "[TCourioHTTP.Handle_DatabaseQuery]  : %", {LogFacility::Instance().FileName()});
    const std::string action = form.Param("action");
    // "result" renders the rows as a table, "exec" reports how many rows were changed, and any
    // other action only shows the query again.
    if (SameText(action, "result")) {
      TJson rows = ParseJson(Statements().ExecuteJSON(query));
      data["Rows"] = rows;
      data["ResultData"] = rows.is_array() ? ResultTable(rows)
                                           : "<div class=\"msg\"><strong>No Result</strong> The query returned no rows</div>";
    } else if (SameText(action, "exec")) {
      long long changed = Statements().Execute(query);
      data["ResultData"] = "<div class=\"msg\"><strong>Query Executed</strong> " + std::to_string(changed) +
                           " rows modified</div>";
    }
  } else {
    data["Query"] = kDefaultQuery;
  }
  return RenderView("databasequery.html", data);
}

// The header cells come from the first row's keys, and every row is laid out by position against
// that count. If the first row has 3 columns, a row with 2 values gets one empty cell, and a row
// with 4 values loses its last one.
std::string TCourioHTTP::ResultTable(const TJson& rows) {
  std::string html =
      "<table class=\"table\" style=\"border:1px solid gray;border-collapse: separate;border-spacing: 2px;"
      "border-color: gray;\"><thead><tr>";
  const TJson& first = rows.at(0);
  for (const auto& [column, value] : first.items()) html += "<th>" + HtmlEscape(column) + "</th>";
  html += "</tr></thead><tbody>";
  const size_t columns = first.size();
  for (const auto& row : rows) {
    html += "<tr>";
    size_t position = 0;
    for (auto it = row.begin(); it != row.end() && position < columns; ++it, ++position)
      html += "<td>" + CellText(*it) + "</td>";
    for (; position < columns; ++position) html += "<td></td>";
    html += "</tr>";
  }
  html += "</tbody></table>";
  return html;
}

}  // namespace courio
