/*
 * Asks the cloud's delivery changes page by page and reports whether any delivery carries the
 * given external id. ReadPage turns one answer into a TPage. LookUpDelivery feeds each page's
 * "since" into the next request. Later decides whether that mark still moves. The loop ends on a
 * failed request, an unreadable page, a match, an empty or stalled page, or maxPages requests.
 */
#include "uploader/OrderLookup.hpp"

#include <cmath>

#include "cloud/intfCourioAPI.hpp"
#include "common/util/Json.hpp"
#include "common/util/StrUtils.hpp"

namespace courio {
namespace {

struct TPage {
  bool readable = false;
  bool listed = false;
  bool empty = true;
  std::optional<TDateTime> next;  // the answer's "since"
};

TPage ReadPage(const std::string& answer, const std::string& externalId) {
  TPage page;
  TJson doc;
  // Anything but a JSON object with a "deliveries" array leaves readable false, so the caller's
  // listed stays empty.
  if (!TryParseJson(answer, doc) || !doc.is_object()) return page;
  const TJson& deliveries = JsonGet(doc, "deliveries");
  if (!deliveries.is_array()) return page;
  page.readable = true;
  page.empty = deliveries.empty();
  for (const TJson& d : deliveries)
    if (d.is_object() && SameText(JsonAsText(JsonGet(d, "external_id")), externalId)) page.listed = true;
  const TJson& since = JsonGet(doc, "since");
  TDateTime next = 0;
  if (since.is_string() && TryZonedIsoToLocal(since.get<std::string>(), next)) page.next = next;
  return page;
}

// Compares whole rounded milliseconds: marks 0.4 ms apart round equal, so they count as not later
// and the lookup stops.
bool Later(TDateTime a, TDateTime b) { return std::llround(a * kMsPerDay) > std::llround(b * kMsPerDay); }

}  // namespace

TLookupAnswer LookUpDelivery(ICourioAPI& api, long long storeId, const std::string& externalId, TDateTime since,
                             int maxPages) {
  TLookupAnswer result;
  while (result.pages < maxPages) {
    ++result.pages;
    std::string answer;
    result.answered = api.Delivery_Changes(storeId, answer, since);
    result.status = api.LastStatus();
    result.retryAfter = api.LastRetryAfter();
    // A failed request leaves listed empty.
    if (!result.answered) return result;
    const TPage page = ReadPage(answer, externalId);
    if (!page.readable) return result;
    if (page.listed) {
      result.listed = true;
      return result;
    }
    // An empty page, or one whose mark does not move, is the end.
    if (page.empty || !page.next || !Later(*page.next, since)) {
      result.listed = false;
      return result;
    }
    since = *page.next;
  }
  return result;  // still moving: cannot tell
}

}  // namespace courio
