# Unity builds: the files of a target are compiled in batches of at most QEL_UNITY_BATCH,
# in path order (a folder's files side by side), each batch one unit that parses its
# headers and instantiates its templates once. A file listed in cmake/unity_files.cmake
# is compiled alone.
include(${CMAKE_CURRENT_LIST_DIR}/unity_files.cmake)

# qel_unity(<target> <folder>): batches the files below <folder> (a path from the source
# root) that the target compiles.
function(qel_unity target folder)
  if(NOT QEL_UNITY)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  list(SORT srcs)
  set(batched)
  foreach(path IN LISTS srcs)
    if(NOT path MATCHES "^${CMAKE_SOURCE_DIR}/${folder}/.*\\.cpp$")
      continue()
    endif()
    file(RELATIVE_PATH f ${CMAKE_SOURCE_DIR} ${path})
    if(NOT f IN_LIST QEL_UNITY_ALONE)
      list(APPEND batched ${path})
    endif()
  endforeach()
  # As few batches as the size allows, of even sizes: a batch's memory grows with its
  # files, and a short last batch would leave the others at the full size.
  list(LENGTH batched n)
  math(EXPR batches "(${n} + ${QEL_UNITY_BATCH} - 1) / ${QEL_UNITY_BATCH}")
  set(i 0)
  foreach(path IN LISTS batched)
    math(EXPR batch "${i} * ${batches} / ${n}")
    set_source_files_properties(${path} PROPERTIES UNITY_GROUP "${target}_${batch}")
    math(EXPR i "${i} + 1")
  endforeach()
  if(n GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  endif()
endfunction()
