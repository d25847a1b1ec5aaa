# Every test that ctest lists in the build folder BUILD has a TIMEOUT: ctest
# sets none of its own, and one test that hangs would hold the whole run up.
# Counts the TIMEOUT properties against the tests, and names the tests
# without one when the two differ.
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${BUILD} --show-only=json-v1
  OUTPUT_VARIABLE json RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ctest could not list the tests of ${BUILD}")
endif()
string(JSON tests GET "${json}" tests)
string(JSON count LENGTH "${tests}")
string(REGEX MATCHALL "\"name\" *: *\"TIMEOUT\"" timeouts "${tests}")
list(LENGTH timeouts timed)
if(NOT timed EQUAL count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON test GET "${tests}" ${i})
    if(NOT test MATCHES "\"name\" *: *\"TIMEOUT\"")
      string(JSON name GET "${test}" name)
      message("${name}")
    endif()
  endforeach()
  message(FATAL_ERROR "of ${count} tests, these have no TIMEOUT")
endif()
message("${count} tests, each with a TIMEOUT")
