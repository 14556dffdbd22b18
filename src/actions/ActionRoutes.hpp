#pragma once
// What the local socket serves: a table of routes (URL and method to a
// handler) and the dispatch of one request over such a table. To serve
// another URL on the socket, add a row to the table CourioActionRoutes makes.
//
// URLs match without regard to letter case, with or without a leading '/'.
// Answers: the handler's; 404 for an unknown URL, 405 for a known URL with
// another method, 500 when the handler raised. The driver calls answer 200
// with their JSON result, or 400 for a body with arguments (they take none). Every error answer carries the body
// {"errorCode":<status>,"errorText":"<reason>"}.

#include <functional>
#include <string>
#include <vector>

#include "actions/ActionFrames.hpp"

namespace courio {

class ICourioServiceActions;

// The answer to a request; a handler that raises is answered 500.
using TActionHandler = std::function<TActionAnswer(const TActionRequest& request)>;

struct TActionRoute {
  std::string url;     // e.g. "service/CourioServiceActions.UploadAllDrivers"
  std::string method;  // e.g. "POST"
  TActionHandler handler;
};

TActionAnswer DispatchAction(const std::vector<TActionRoute>& routes, const TActionRequest& request);
TActionAnswer ErrorAnswer(uint32_t status, const std::string& text);
TActionAnswer JsonAnswer(const std::string& body);  // 200 with a JSON body

// The service's table: the two driver-synchronisation calls, each POST with
// the body "[]" (or empty), answering {"result":[<the method's result>]};
// and GET service/Status, the live status board (SnapshotToJson) that
// `CourioSvc status` prints.
std::vector<TActionRoute> CourioActionRoutes(ICourioServiceActions& actions);

}  // namespace courio
