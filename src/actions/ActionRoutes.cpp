/*
 * Builds the service's route table and dispatches one request over it by URL, then by method.
 * NoArgumentCall wraps an action that returns an int into a POST handler: it checks the body
 * first, then returns {"result":[value]}.
 */
#include "actions/ActionRoutes.hpp"

#include <exception>

#include "actions/intfCourioSvcActions.hpp"
#include "common/status/StatusBoard.hpp"
#include "common/util/Json.hpp"
#include "common/util/StrUtils.hpp"

namespace courio {
namespace {

const char* const kJsonHeaders = "Content-Type: application/json; charset=UTF-8";

std::string_view WithoutLeadingSlash(std::string_view url) {
  if (!url.empty() && url.front() == '/') url.remove_prefix(1);
  return url;
}

// A call without arguments takes an empty body or an empty JSON array.
bool NoArguments(const std::string& body) {
  // A body of "  []  " trims to "[]" and passes; "[1]", "{}" or text that does not parse as JSON
  // is refused.
  std::string trimmed = Trim(body);
  if (trimmed.empty()) return true;
  TJson args;
  return TryParseJson(trimmed, args) && args.is_array() && args.empty();
}

TActionRoute NoArgumentCall(const std::string& url, std::function<int32_t()> call) {
  // The call is moved into the handler, so the route owns it, and call() runs only after the body
  // check has passed.
  return {url, "POST", [call = std::move(call)](const TActionRequest& request) {
            if (!NoArguments(request.body)) return ErrorAnswer(400, "This call takes no arguments: send the body []");
            TJson answer = TJson::object();
            answer["result"] = TJson::array({call()});
            return JsonAnswer(JsonDump(answer));
          }};
}

}  // namespace

TActionAnswer ErrorAnswer(uint32_t status, const std::string& text) {
  TJson body = TJson::object();
  body["errorCode"] = status;
  body["errorText"] = text;
  return {status, 0, kJsonHeaders, JsonDump(body)};
}

TActionAnswer JsonAnswer(const std::string& body) { return {200, 0, kJsonHeaders, body}; }

TActionAnswer DispatchAction(const std::vector<TActionRoute>& routes, const TActionRequest& request) {
  std::string_view url = WithoutLeadingSlash(request.url);
  bool urlKnown = false;
  // After a URL matches with another method, scanning goes on, so a later row with the same URL
  // and the right method still serves it; only when none does is the answer 405.
  for (const auto& route : routes) {
    if (!SameText(WithoutLeadingSlash(route.url), url)) continue;
    urlKnown = true;
    if (!SameText(route.method, request.method)) continue;
    try {
      return route.handler(request);
    } catch (const std::exception& e) {
      return ErrorAnswer(500, e.what());
    }
  }
  if (urlKnown) return ErrorAnswer(405, "Method " + request.method + " not allowed here");
  // Echoes at most 200 characters of the URL, so a long request URL cannot make the error body
  // large.
  return ErrorAnswer(404, "Unknown URL " + std::string(url.substr(0, 200)));
}

std::vector<TActionRoute> CourioActionRoutes(ICourioServiceActions& actions) {
  return {
      NoArgumentCall("service/CourioServiceActions.UploadAllDrivers", [&actions] { return actions.UploadAllDrivers(); }),
      NoArgumentCall("service/CourioServiceActions.UploadAllPasswords",
                     [&actions] { return actions.UploadAllPasswords(); }),
      {"service/Status", "GET",
       [](const TActionRequest&) {
         // Looked up on every request rather than when the table is built; without a board the
         // answer is 503.
         IStatusBoardPtr board = FindStatusBoard();
         if (!board) return ErrorAnswer(503, "This service keeps no status board");
         return JsonAnswer(JsonDump(SnapshotToJson(board->Snapshot())));
       }},
  };
}

}  // namespace courio
