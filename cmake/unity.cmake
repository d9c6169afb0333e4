# Unity builds: the listed files of a target (cmake/unity_files.cmake) are compiled in
# batches of QEL_UNITY_BATCH, in the order of the list, each batch one unit that parses
# its headers and instantiates its templates once. Every other file is compiled alone.
include(${CMAKE_CURRENT_LIST_DIR}/unity_files.cmake)

# qel_unity(<target> <folder>): batches the listed files below <folder> (a path from the
# source root) that the target compiles.
function(qel_unity target folder)
  if(NOT QEL_UNITY)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  set(i 0)
  foreach(f IN LISTS QEL_UNITY_FILES)
    if(NOT f MATCHES "^${folder}/")
      continue()
    endif()
    set(path ${CMAKE_SOURCE_DIR}/${f})
    if(NOT path IN_LIST srcs)
      continue()
    endif()
    math(EXPR batch "${i} / ${QEL_UNITY_BATCH}")
    set_source_files_properties(${path} PROPERTIES UNITY_GROUP "${target}_${batch}")
    math(EXPR i "${i} + 1")
  endforeach()
  if(i GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  endif()
endfunction()
