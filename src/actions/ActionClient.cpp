/*
 * Turns one method name into a POST request with the body "[]" and sends it over the local
 * endpoint. A transport failure such as no service, a timeout or a bad frame also exits 1, with
 * the reason on stderr.
 */
#include "actions/ActionClient.hpp"

#include <cstdio>

namespace courio {

int RunActionCall(const std::string& method, const std::string& socketPath) {
  TActionRequest request{"service/CourioServiceActions." + method, "POST", "", "[]"};
  TActionAnswer answer;
  try {
    // A call uploads driver by driver: give it time, not forever.
    answer = CallActionSocket(socketPath, request, std::chrono::minutes(10));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "CourioSvc call %s: %s\n", method.c_str(), e.what());
    return 1;
  }
  if (answer.status == 200) {
    std::printf("%s\n", answer.body.c_str());
    return 0;
  }
  std::fprintf(stderr, "CourioSvc call %s: failed with status %u: %s\n", method.c_str(), answer.status,
               answer.body.c_str());
  return 1;
}

}  // namespace courio
