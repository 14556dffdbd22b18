# The Windows build's libraries. Debian has no mingw-w64 build of SQLite,
# libcurl, OpenSSL or unixODBC: SQLite's amalgamation is compiled in (made by
# scripts/build-windows.sh from Debian's source package, with its licence),
# WinHTTP and BCrypt take libcurl's and OpenSSL's places, and ODBC is
# Windows' own odbc32. Header-only libraries come from the folder
# COURIO_WINDOWS_DEPS/include that the script fills.
if(NOT COURIO_WINDOWS_DEPS)
  message(FATAL_ERROR "COURIO_WINDOWS_DEPS must name the folder scripts/build-windows.sh prepares")
endif()

add_library(courio_sqlite STATIC ${COURIO_WINDOWS_DEPS}/sqlite/sqlite3.c)
target_include_directories(courio_sqlite SYSTEM PUBLIC ${COURIO_WINDOWS_DEPS}/sqlite)
target_compile_definitions(courio_sqlite PRIVATE SQLITE_THREADSAFE=1 SQLITE_DQS=0 SQLITE_OMIT_LOAD_EXTENSION
                           SQLITE_DEFAULT_FOREIGN_KEYS=0)
target_compile_options(courio_sqlite PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS courio_sqlite)

add_library(courio_header_libs INTERFACE)
target_include_directories(courio_header_libs SYSTEM INTERFACE ${COURIO_WINDOWS_DEPS}/include)
add_library(nlohmann_json::nlohmann_json ALIAS courio_header_libs)

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# Windows 8 and later: the APIs the service uses are all there.
add_compile_definitions(_WIN32_WINNT=0x0602 WINVER=0x0602 NOMINMAX WIN32_LEAN_AND_MEAN SQL_NOUNICODEMAP
                        _POSIX_THREAD_SAFE_FUNCTIONS)
set(COURIO_PLATFORM_LIBS SQLite::SQLite3 courio_header_libs ZLIB::ZLIB odbc32 winhttp bcrypt ws2_32 advapi32 crypt32 shlwapi)
# mingw-w64's GCC 12 reports false -Wrestrict inside libstdc++'s string
# code when it optimizes (GCC bug 105329).
add_compile_options(-Wno-restrict)
