#include "uploader/OrderLookup.hpp"

#include "cloud/intfCourioAPI.hpp"
#include "common/util/Json.hpp"
#include "common/util/StrUtils.hpp"

namespace courio {
namespace {

// Whether a delivery-changes answer lists the delivery `externalId`; nothing
// when the answer cannot be read.
std::optional<bool> ListsDelivery(const std::string& answer, const std::string& externalId) {
  TJson doc;
  if (!TryParseJson(answer, doc) || !doc.is_object()) return std::nullopt;
  const TJson& deliveries = JsonGet(doc, "deliveries");
  if (!deliveries.is_array()) return std::nullopt;
  for (const TJson& d : deliveries)
    if (d.is_object() && SameText(JsonAsText(JsonGet(d, "external_id")), externalId)) return true;
  return false;
}

}  // namespace

TLookupAnswer LookUpDelivery(ICourioAPI& api, long long storeId, const std::string& externalId, TDateTime since) {
  TLookupAnswer result;
  std::string answer;
  result.answered = api.Delivery_Changes(storeId, answer, since);
  result.status = api.LastStatus();
  result.retryAfter = api.LastRetryAfter();
  if (result.answered) result.listed = ListsDelivery(answer, externalId);
  return result;
}

}  // namespace courio
