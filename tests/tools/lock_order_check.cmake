# Fails unless clang's lock analysis, with the flags the thread-safety build uses, accepts two
# locks taken in their declared order and rejects them taken the other way round: the lock
# order written with ACQUIRED_AFTER is really checked.
# Run as: cmake -DCLANG=<clang++> -DSOURCE_DIR=<src> -DPROBE=<lock_order_probe.cpp>
#               "-DFLAGS=<flags>" -P lock_order_check.cmake
cmake_minimum_required(VERSION 3.22)
foreach(name CLANG SOURCE_DIR PROBE FLAGS)
  if(NOT ${name})
    message(FATAL_ERROR "lock_order_check: ${name} not set")
  endif()
endforeach()

set(command ${CLANG} -std=c++20 -fsyntax-only -I${SOURCE_DIR} ${FLAGS} ${PROBE})
execute_process(COMMAND ${command} RESULT_VARIABLE right_result ERROR_VARIABLE right_errors)
if(NOT right_result EQUAL 0)
  message(FATAL_ERROR "lock_order_check: locks taken in their order were refused:\n${right_errors}")
endif()
execute_process(COMMAND ${command} -DPROBE_WRONG_ORDER RESULT_VARIABLE wrong_result
                ERROR_VARIABLE wrong_errors)
if(wrong_result EQUAL 0 OR NOT wrong_errors MATCHES "must be acquired before")
  message(FATAL_ERROR "lock_order_check: locks taken against their order were not refused "
                      "(result ${wrong_result}):\n${wrong_errors}")
endif()
message(STATUS "lock_order_check: the lock order is checked")
