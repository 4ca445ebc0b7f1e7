# Golden-file cases of qeldoc. Each input golden/<kind>/<name>.json comes with one or
# more expectations beside it, each compared byte for byte with qeldoc's stdout:
#   <name>.out     `qeldoc parse`, exit 0 (the compact record)
#   <name>.err     `qeldoc parse`, exit 1 (the error's display text)
#   <name>.pretty  `qeldoc pretty`, exit 0 (the pretty record)
# A case with a <name>.args file runs the verb and arguments written there instead
# (whitespace-separated; "@" stands for the case's input, and other arguments ending
# in ".json" name files beside it), checked against <name>.out or <name>.err.
# Expectation files hold exactly the expected bytes: no newline at the end unless
# the output has one.
file(GLOB_RECURSE golden_inputs CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.json")
foreach(input ${golden_inputs})
  get_filename_component(dir "${input}" DIRECTORY)
  get_filename_component(kind "${dir}" NAME)
  get_filename_component(name "${input}" NAME_WLE)
  foreach(form "out;parse;0" "err;parse;1" "pretty;pretty;0")
    list(GET form 0 ext)
    list(GET form 1 verb)
    list(GET form 2 status)
    if(EXISTS "${dir}/${name}.${ext}")
      add_test(NAME qeldoc.${kind}.${name}.${ext}
               COMMAND ${CMAKE_COMMAND}
                       -DQELDOC=$<TARGET_FILE:qeldoc> -DVERB=${verb} -DKIND=${kind}
                       -DINPUT=${input} -DEXPECTED=${dir}/${name}.${ext} -DSTATUS=${status}
                       -DARGS_FILE=${dir}/${name}.args
                       -DACTUAL=${CMAKE_CURRENT_BINARY_DIR}/golden/${kind}.${name}.${ext}
                       -P ${CMAKE_CURRENT_LIST_DIR}/run.cmake)
    endif()
  endforeach()
endforeach()
