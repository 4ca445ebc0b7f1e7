# Runs one golden case of qeldoc (see golden.cmake) and fails on any difference.
get_filename_component(actual_dir "${ACTUAL}" DIRECTORY)
file(MAKE_DIRECTORY "${actual_dir}")
execute_process(COMMAND "${QELDOC}" ${VERB} ${KIND} "${INPUT}"
                OUTPUT_FILE "${ACTUAL}" RESULT_VARIABLE result)
file(READ "${ACTUAL}" actual_text)
if(NOT "${result}" STREQUAL "${STATUS}")
  message(FATAL_ERROR "qeldoc ${VERB} ${KIND} ${INPUT}: exit ${result}, expected ${STATUS}\n${actual_text}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${ACTUAL}" "${EXPECTED}"
                RESULT_VARIABLE differs)
if(differs)
  file(READ "${EXPECTED}" expected_text)
  message(FATAL_ERROR "qeldoc ${VERB} ${KIND} ${INPUT}: output differs\n"
                      "actual:   [${actual_text}]\nexpected: [${expected_text}]")
endif()
