#pragma once
// TPlinthInvoices: three POS queries per document, no cache. Used by one
// tracker thread; no lock.

#include "common/di/intfDI.hpp"
#include "pos/intfPlinthInvoices.hpp"

namespace courio {

class TPlinthInvoices final : public IPlinthInvoices {
 public:
  void Configure(IDBManagerPtr db, int32_t storeId) override;
  void GetInvoiceData(int32_t invoiceNum, TJson& data) override;

  // TimeDue is the delivery moment when it differs from Date by more than
  // this (12.5 minutes, compared in whole milliseconds so that exactly 750 s
  // apart is never "more"); otherwise Date is.
  static constexpr long long kDueToleranceMs = 750000;

 private:
  IDBManagerPtr db_;
  int32_t storeId_ = 0;
};

void RegisterPlinthInvoices(IPlinthDI& di);
void UnregisterPlinthInvoices(IPlinthDI& di);

}  // namespace courio
