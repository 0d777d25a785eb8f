# Redraws the icon and compares it with the committed one, so that the generator and the file that
# the build uses cannot drift apart. Expects PYTHON, GENERATOR, COMMITTED and OUTPUT.
execute_process(COMMAND ${PYTHON} ${GENERATOR} ${OUTPUT} RESULT_VARIABLE drawn)
if(NOT drawn EQUAL 0)
  message(FATAL_ERROR "${GENERATOR} failed: ${drawn}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${COMMITTED} RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  message(FATAL_ERROR "${COMMITTED} is not what ${GENERATOR} draws: run the generator and commit its output")
endif()
