#pragma once
// What the two remote trackers share: the cloud connection read from the
// shared settings rows ("WebService", "Account", "Store"), the "LastSince"
// mark, and the fetch of one change list since that mark with its checks.
//
// A pass logs the mark, makes a cloud client and its transport, and asks for
// the changes since "LastSince". A call that gave no answer writes nothing
// and is retried with the framework's back-off; an answer with an error
// status, one that is not a JSON object with the change array, fails the pass
// before anything is applied. "LastCheck" is written by every pass that got
// an answer, whether it succeeded or not.
//
// One bad entry never stops the others: a change that cannot be read or
// applied is logged ("Skipped : " and its reason) and skipped, the rest are
// applied. Only a failure of the POS or the local store fails the pass; the
// changes handled before it are remembered, so the retry, which fetches the
// same interval again, does not apply them twice. "LastSince" takes the
// answer's "since" once every change was handled; an answer without one, or
// with one that cannot be read, leaves it as it was.
//
// Threads: as every tracker (CourioEventTracker.hpp); the cloud client is
// made per pass around a transport kept, with its connection, from one pass
// to the next (released by Finalise); both are used by the worker only.

#include <set>
#include <string>

#include "common/rest/intfRestClient.hpp"
#include "trackers/CourioEventTracker.hpp"

namespace courio {

class ICourioAPI;

class TCourioEventTrackerRemote : public TCourioEventTracker {
 public:
  // The tracker's, then the kept transport is released.
  void Finalise() override;
  // What LoadSettings read from the shared rows (for tests and diagnostics).
  const std::string& Url() const { return url_; }
  const std::string& Email() const { return email_; }
  long long StoreId() const { return storeId_; }

 protected:
  struct TAnswerKind {
    const char* arrayKey;   // "deliveries", "changes"
    const char* entryName;  // "Delivery", "Change": log lines name "<entry> <index> of the answer"
    bool quietWhenNotJson;  // an answer that is not JSON is dropped without a message
  };
  TCourioEventTrackerRemote(TTrackerTraits traits, TAnswerKind kind);

  TJson NewRowValue(TDateTime now) override;
  // The shared rows, then the tracker's own row.
  void LoadSettings() override;
  bool Detect() override;
  bool LastCheckAfterFailure() override { return fetched_; }

  // Before the cloud is asked (an error ends the pass, nothing fetched).
  virtual void PreparePass() {}
  // One request for the changes since `since`; true when the cloud accepted it.
  virtual bool Fetch(ICourioAPI& api, TDateTime since, std::string& answer) = 0;
  // Reads and applies one change; `where` names it ("Change 3 of the
  // answer"). Throws std::invalid_argument (or any error but the POS's and the
  // store's) when it cannot be read or applied: it is skipped.
  virtual void HandleEntry(const TJson& entry, const std::string& where, TDateTime since) = 0;

  // "[<class>.ThreadTask] ".
  std::string Task() const { return Prefix("ThreadTask"); }

  std::string url_;
  std::string email_;
  std::string password_;
  long long storeId_ = 0;

 private:
  void HandleAnswer(const std::string& answer, TDateTime since, const std::string& lastSince);

  const TAnswerKind kind_;
  IRestClientPtr rest_;   // the kept transport
  bool fetched_ = false;  // this pass got an answer from the cloud
  // Changes of the interval since "LastSince" already handled (as received);
  // emptied when the mark moves.
  std::set<std::string> handled_;
};

}  // namespace courio
