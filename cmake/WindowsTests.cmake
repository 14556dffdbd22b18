# The unit tests that apply to Windows, built with the mingw-w64 toolchain and
# run under Wine (CMAKE_CROSSCOMPILING_EMULATOR, scripts/wine-run.sh). One
# ctest test per test program: a Wine process costs about a second to start.
#
# GoogleTest is built here from Debian's sources (/usr/src/googletest).
enable_testing()
set(COURIO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${COURIO_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
target_link_libraries(courio_test_support PRIVATE gtest)

# Folder -> the test files of that folder that hold on Windows. Files named
# *Win_test.cpp test the Windows implementations of the platform facilities.
set(COURIO_WINDOWS_TESTS
  "common:common/di/implDI_test.cpp,common/log/implLogManager_test.cpp,\
common/rest/URLPath_test.cpp,common/rest/RestClientWin_test.cpp,common/status/StatusBoard_test.cpp,\
common/thread/PlinthThread_test.cpp,common/posdb/ConnectionString_test.cpp,\
common/registry/PlinthRegistryWin_test.cpp,common/util/PlatformWin_test.cpp,common/util/StopToken_test.cpp"
  "actions:actions/ActionFrames_test.cpp,actions/ActionPipeWin_test.cpp"
  "store:store/clsCourioData_test.cpp"
  "console:console/URLTools_test.cpp")

foreach(entry ${COURIO_WINDOWS_TESTS})
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 test_name)
  list(GET parts 1 files)
  string(REPLACE "," ";" files "${files}")
  set(test_sources)
  foreach(file ${files})
    list(APPEND test_sources ${PROJECT_SOURCE_DIR}/tests/${file})
  endforeach()
  add_executable(${test_name}_tests ${test_sources})
  target_include_directories(${test_name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${test_name}_tests PRIVATE courio_core courio_test_support gtest_main gmock)
  target_compile_definitions(${test_name}_tests PRIVATE
    COURIO_BUILD_DIR="${CMAKE_BINARY_DIR}" COURIO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(${test_name}_tests CourioSvc)
  # POSIX file modes do not exist on Windows: the store's ACL is tested in
  # PlatformWin_test instead.
  add_test(NAME ${test_name}_tests COMMAND ${test_name}_tests --gtest_brief=1
           --gtest_filter=-DataStoreTest.TheStoreFilesAreReadableByTheOwnerOnly)
  # A program that dies under Wine (a page fault, an unhandled exception) may
  # still end with status 0: a run passes only when GoogleTest's summary says
  # so and nothing failed or crashed on the way.
  set_tests_properties(${test_name}_tests PROPERTIES LABELS "windows;${test_name}"
    PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [0-9]+ tests?\\."
    FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\];Unhandled (exception|page fault)")
endforeach()
