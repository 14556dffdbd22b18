// The POS's registry values read from the machine's registry itself, in the
// view the POS wrote them.
#include <windows.h>

#include <gtest/gtest.h>

#include "common/registry/implPlinthRegistry.hpp"
#include "common/util/WinText.hpp"

namespace courio {
namespace {

// A path under HKEY_LOCAL_MACHINE. The tests write the POS values in this key, and Company in its
// parent kMaker.
const wchar_t* const kPlinth = L"SOFTWARE\\Quorvane\\Plinth";
const wchar_t* const kMaker = L"SOFTWARE\\Quorvane";

// Writes values into HKLM in one view and removes the keys of both views at
// the start and the end of each test.
class PlinthRegistryWin : public ::testing::Test {
 protected:
  void SetUp() override { RemoveAll(); }
  void TearDown() override { RemoveAll(); }

  // RegDeleteKeyExW removes only a key without subkeys, so Plinth goes before its parent Quorvane.
  // The return codes are ignored because either key may already be absent.
  static void RemoveAll() {
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
      RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kPlinth, view, 0);
      RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kMaker, view, 0);
    }
  }
  // Creates the key in the given view, or opens it if it exists, and stores raw bytes. A failing
  // ASSERT here returns from this helper only, not from the calling test.
  static void Put(REGSAM view, const wchar_t* keyPath, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_WRITE | view, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static void PutText(REGSAM view, const wchar_t* name, const std::string& utf8, DWORD type = REG_SZ,
                      const wchar_t* keyPath = kPlinth) {
    std::wstring text = Widen(utf8);
    // The size is in bytes and counts the terminating NUL: "ab" becomes (2 + 1) * 2 = 6.
    Put(view, keyPath, name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  static void PutDword(REGSAM view, const wchar_t* name, DWORD value) {
    Put(view, kPlinth, name, REG_DWORD, &value, sizeof value);
  }
};

// SetUp has removed both views, and a missing key then reads as empty text and false instead of
// throwing.
TEST_F(PlinthRegistryWin, AMissingKeyReadsAsEmpty) {
  TPlinthRegistry registry;
  EXPECT_EQ(registry.GetConnectionString(), "");
  EXPECT_FALSE(registry.GetConnectionFailed());
  EXPECT_EQ(registry.GetCompany(), "");
}

TEST_F(PlinthRegistryWin, ReadsEveryValueKindOfEitherView) {
  const std::string connection = "Provider=SQLOLEDB.1;Data Source=POS01\\SQLEXPRESS;Initial Catalog=Plinth;Caf\xc3\xa9";
  for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    SCOPED_TRACE(view == KEY_WOW64_64KEY ? "64-bit view" : "32-bit view (WOW6432Node)");
    // Removes what the previous pass wrote in the other view, so only the view under test holds
    // values.
    RemoveAll();
    PutText(view, L"MSDE-ConnectionString", connection);
    PutText(view, L"Path", "%ProgramFiles%\\Plinth", REG_EXPAND_SZ);
    // Any nonzero DWORD reads as true; 2 must give true.
    PutDword(view, L"MSDE-Failed", 2);
    PutText(view, L"Company", "Quorvane Ltd", REG_SZ, kMaker);
    TPlinthRegistry registry;
    EXPECT_EQ(registry.GetConnectionString(), connection);
    EXPECT_EQ(registry.GetPath(), "%ProgramFiles%\\Plinth");
    EXPECT_TRUE(registry.GetConnectionFailed());
    EXPECT_EQ(registry.GetCompany(), "Quorvane Ltd");
    EXPECT_EQ(registry.GetLastDepartmentCode(), "");  // absent value
  }
}

// With the key in both views, the 64-bit view's value is the one returned.
TEST_F(PlinthRegistryWin, TheNativeViewWinsWhenBothHoldTheKey) {
  PutText(KEY_WOW64_32KEY, L"MSDE-ConnectionString", "Data Source=OLD");
  PutText(KEY_WOW64_64KEY, L"MSDE-ConnectionString", "Data Source=NEW");
  EXPECT_EQ(TPlinthRegistry().GetConnectionString(), "Data Source=NEW");
}

TEST_F(PlinthRegistryWin, WrongTypesAndMissingFlagAreErrors) {
  // A DWORD stored under a name that must hold text.
  PutDword(KEY_WOW64_64KEY, L"MSDE-ConnectionString", 7);
  TPlinthRegistry registry;
  try {
    registry.GetConnectionString();
    FAIL() << "a number is not a connection string";
  } catch (const ERegistryException& e) {
    EXPECT_STREQ(e.what(), "Invalid data type for 'MSDE-ConnectionString'");
  }
  try {
    // Unlike a missing key, an existing key without the flag throws.
    registry.GetConnectionFailed();
    FAIL() << "the key exists without MSDE-Failed";
  } catch (const ERegistryException& e) {
    EXPECT_STREQ(e.what(), "Failed to get data for 'MSDE-Failed'");
  }
  // A REG_SZ "1" is rejected too; the flag must be a DWORD.
  PutText(KEY_WOW64_64KEY, L"MSDE-Failed", "1");
  EXPECT_THROW(registry.GetConnectionFailed(), ERegistryException);
}

TEST_F(PlinthRegistryWin, ValueNamesAreCaseInsensitiveAndTextIsCutAtItsFirstNul) {
  // The literal holds a NUL in the middle, and sizeof covers every character plus the final NUL,
  // so the stored data runs past the first NUL.
  const wchar_t text[] = L"Data Source=A\0junk";
  // The value name is written all in lower case.
  Put(KEY_WOW64_64KEY, kPlinth, L"msde-connectionstring", REG_SZ, text, sizeof text);
  EXPECT_EQ(TPlinthRegistry().GetConnectionString(), "Data Source=A");
}

}  // namespace
}  // namespace courio
