#pragma once
// The access rule of everything private to the service on Windows (the store,
// the driver-sync pipe): full access for SYSTEM, the administrators and the
// account the process runs as; nobody else; nothing inherited.
#ifdef _WIN32

#include <windows.h>
#include <sddl.h>

#include <stdexcept>
#include <string>

namespace courio {

// The process account's SID as text ("S-1-5-18" for LocalSystem); empty when
// it cannot be read.
inline std::wstring ProcessUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  std::wstring text;
  if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    wchar_t* sid = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      text = sid;
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return text;
}

// The rule in SDDL: a protected DACL, "generic all" for each of the three.
inline std::wstring PrivateSddl() {
  std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
  std::wstring user = ProcessUserSid();
  if (!user.empty()) sddl += L"(A;;GA;;;" + user + L")";
  return sddl;
}

// A security descriptor holding the rule, freed at destruction.
class TPrivateSecurity {
 public:
  TPrivateSecurity() {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(PrivateSddl().c_str(), SDDL_REVISION_1, &descriptor_,
                                                              nullptr))
      throw std::runtime_error("Cannot build the private access rule");
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  ~TPrivateSecurity() { LocalFree(descriptor_); }
  TPrivateSecurity(const TPrivateSecurity&) = delete;
  TPrivateSecurity& operator=(const TPrivateSecurity&) = delete;

  SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }
  PSECURITY_DESCRIPTOR Descriptor() const { return descriptor_; }
  // The descriptor's DACL.
  PACL Dacl() const {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(descriptor_, &present, &dacl, &defaulted);
    return dacl;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace courio

#endif  // _WIN32
