# SPDX-License-Identifier: MIT
# Compiles one case of rows.c or rows.cpp (cmake -P): with EXPECT empty the
# case must compile without a diagnostic; otherwise the compiler must reject
# it and print EXPECT, and not FORBID where that is given.  COMPILER, FLAGS (a command line), INCLUDE, SOURCE and
# CASE say what to compile.
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
execute_process(
  COMMAND "${COMPILER}" ${flags} -fsyntax-only "-I${INCLUDE}" "-DCASE_${CASE}" "${SOURCE}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output
)
if(EXPECT STREQUAL "")
  if(NOT result EQUAL 0 OR NOT output STREQUAL "")
    message(FATAL_ERROR "CASE_${CASE} should compile cleanly with ${FLAGS}; the compiler said:\n${output}")
  endif()
else()
  if(result EQUAL 0)
    message(FATAL_ERROR "CASE_${CASE} compiled with ${FLAGS}, but must be rejected:\n${output}")
  endif()
  string(FIND "${output}" "${EXPECT}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "CASE_${CASE} was rejected, but without \"${EXPECT}\":\n${output}")
  endif()
  if(NOT FORBID STREQUAL "")
    string(FIND "${output}" "${FORBID}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "CASE_${CASE} was rejected, but the message says \"${FORBID}\":\n${output}")
    endif()
  endif()
endif()
