# Builds the protocol core and a small driver of it with the plain compiler, the standard library and
# iap/core alone on the include path, warnings as errors, then runs it.
#   cmake -DCXX=... -DSOURCE_DIR=... -DOUT=... -P plaincore.cmake
execute_process(
  COMMAND ${CXX} -std=c++17 -Wall -Wextra -Werror -I${SOURCE_DIR}/iap/core
          ${SOURCE_DIR}/iap/core/iapsession.cpp ${SOURCE_DIR}/tests/iap/coreplain.cpp -o ${OUT}
  RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "the core does not build on its own")
endif()
execute_process(COMMAND ${OUT} RESULT_VARIABLE ran)
if(NOT ran EQUAL 0)
  message(FATAL_ERROR "the core alone did not flash its image")
endif()
