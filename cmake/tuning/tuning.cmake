# The tuning, all behind one switch: the node's one heap arena (src/platform/tuning/,
# 10-15% less anonymous memory in the idle daemon) and the executable's hot-code order
# (hot_text.cmake, 1.1x on `qel --version` and a spooled send). With QEL_TUNING off the
# build has none of it: the call does nothing and the link keeps its default layout.
option(QEL_TUNING "Build the heap-arena and hot-code-order tuning" ON)

# Each function and object of the executable's libraries in a section of its own, so
# that the link can place what the common calls use together.
set(QEL_FUNCTION_SECTIONS)
if(QEL_TUNING AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(QEL_FUNCTION_SECTIONS -ffunction-sections -fdata-sections)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/hot_text.cmake)

# qel_tuning(<platform library> <executable>): switches the arena limit on in the
# library and orders the executable's hot code, with the target that writes the order
# anew (qel_hot_text_list) and the test that fails once it has gone stale.
function(qel_tuning lib exe)
  if(NOT QEL_TUNING)
    return()
  endif()
  target_compile_definitions(${lib} PRIVATE QEL_TUNING)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  qel_hot_text(${exe} ${dir}/hot_text.txt ${dir}/hot_bss.txt)
  find_program(QEL_PYTHON3 python3)
  find_program(QEL_VALGRIND valgrind)
  if(QEL_PYTHON3 AND QEL_VALGRIND)
    add_custom_target(qel_hot_text_list
      COMMAND ${QEL_PYTHON3} ${CMAKE_SOURCE_DIR}/scripts/gen-hot-text.py $<TARGET_FILE:${exe}>
      DEPENDS ${exe} USES_TERMINAL
      COMMENT "Writing cmake/tuning/hot_text.txt and hot_bss.txt from the common calls' runs")
  endif()
  add_test(NAME tuning.HotTextNamesMatchTheExecutable
           COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DBINARY=$<TARGET_FILE:${exe}>
                   -DTEXT=${dir}/hot_text.txt -DBSS=${dir}/hot_bss.txt -DMIN_PERCENT=95
                   -P ${dir}/hot_text_check.cmake)
endfunction()
