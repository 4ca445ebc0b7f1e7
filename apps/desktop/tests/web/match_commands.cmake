# Writes the native table's contract into OUTPUT, then runs the page's checker on it;
# either failing fails the test with its output.
execute_process(COMMAND "${NAMES}" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "qel_command_names failed: ${listed}")
endif()
execute_process(COMMAND "${NODE}" "${CHECKER}" "${OUTPUT}" RESULT_VARIABLE checked)
if(NOT checked EQUAL 0)
  message(FATAL_ERROR "check-commands.mjs found commands, keys or texts that differ from the native table's (status ${checked})")
endif()
