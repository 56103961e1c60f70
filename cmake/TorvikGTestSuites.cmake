# Run by ctest (script mode) before the tests: lists a GoogleTest program's suites and writes one
# ctest test per suite into CTEST_FILE. A process per suite instead of per test: most of a
# sanitized test's time was its process start, while a suite stays isolated from the others.
#
# Inputs: TEST_EXECUTABLE, TEST_PREFIX, TEST_WORKING_DIR, TEST_TIMEOUT, TEST_LABELS (may be empty),
# CTEST_FILE.
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}\n${errors}")
endif()

# A suite's line is the only one that starts without indentation: "Suite." or
# "Prefix/Suite/0.  # TypeParam = ...". Lines are matched whole, so a ';' in a parameter's printed
# value cannot split one.
string(REGEX MATCHALL "(^|\n)[^ \n][^\n]*" suite_lines "${listing}")
set(content "")
set(count 0)
foreach(line IN LISTS suite_lines)
  string(STRIP "${line}" line)
  if(NOT line MATCHES "^([^ ]+)\\.(  #.*)?$")
    message(FATAL_ERROR "Unexpected line in the test listing of ${TEST_EXECUTABLE}: ${line}")
  endif()
  set(suite "${CMAKE_MATCH_1}")
  string(APPEND content
    "add_test([==[${TEST_PREFIX}${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${TEST_PREFIX}${suite}]==] PROPERTIES"
    " WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==] TIMEOUT ${TEST_TIMEOUT}")
  if(NOT TEST_LABELS STREQUAL "")
    string(APPEND content " LABELS [==[${TEST_LABELS}]==]")
  endif()
  string(APPEND content ")\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} lists no test suite")
endif()
file(WRITE "${CTEST_FILE}" "${content}")
