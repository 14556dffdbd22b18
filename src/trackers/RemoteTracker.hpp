#pragma once
// What the two remote trackers share: the cloud connection read from the
// shared settings rows ("WebService", "Account", "Store"), the "LastSince"
// mark, and the fetch of one change list since that mark with its checks.
//
// A pass logs the mark, makes a cloud client and its transport, and asks for
// the changes since "LastSince". A call that gave no answer writes nothing
// and is retried with the framework's back-off; an answer with an error
// status fails the pass. "LastCheck" is written by every pass that got an
// answer, whether it succeeded or not.
//
// Threads: as every tracker (CourioEventTracker.hpp); the cloud client and
// its transport are made per pass and used by the worker only.

#include <string>

#include "trackers/CourioEventTracker.hpp"

namespace courio {

class ICourioAPI;

class TCourioEventTrackerRemote : public TCourioEventTracker {
 public:
  // What LoadSettings read from the shared rows (for tests and diagnostics).
  const std::string& Url() const { return url_; }
  const std::string& Email() const { return email_; }
  long long StoreId() const { return storeId_; }

 protected:
  explicit TCourioEventTrackerRemote(TTrackerTraits traits);

  TJson NewRowValue(TDateTime now) override;
  // The shared rows, then the tracker's own row.
  void LoadSettings() override;
  bool Detect() override;
  bool LastCheckAfterFailure() override { return fetched_; }

  // Before the cloud is asked (an error ends the pass, nothing fetched).
  virtual void PreparePass() {}
  // One request for the changes since `since`; true when the cloud accepted it.
  virtual bool Fetch(ICourioAPI& api, TDateTime since, std::string& answer) = 0;
  // An accepted answer: checks and applies it, and moves "LastSince".
  virtual void HandleAnswer(const std::string& answer, TDateTime since, const std::string& lastSince) = 0;

  // "[<class>.ThreadTask] ".
  std::string Task() const { return Prefix("ThreadTask"); }

  std::string url_;
  std::string email_;
  std::string password_;
  long long storeId_ = 0;

 private:
  bool fetched_ = false;  // this pass got an answer from the cloud
};

}  // namespace courio
