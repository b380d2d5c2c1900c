# Fails when a CTest name carries a printed test value. GoogleTest prints a value it has no
# printer for as the bytes of the object, pointers among them, so such names change from build
# to build and a name filter picks a different set each time.
#   cmake -DCTEST=<ctest> -DDIR=<build dir> -P check_test_names.cmake
execute_process(COMMAND "${CTEST}" -N --test-dir "${DIR}" OUTPUT_VARIABLE listed RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ctest -N failed (${rc})")
endif()
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]*(GetParam|TypeParam|-byte object)[^\n]*" carrying "${listed}")
if(carrying)
  list(JOIN carrying "\n" shown)
  message(FATAL_ERROR "test names carry printed values:\n${shown}")
endif()
