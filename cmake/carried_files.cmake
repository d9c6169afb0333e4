# The files the executable carries inside itself and keeps beside itself as ordinary
# files (src/platform/carried_files.hpp): its modules and the group watcher.
#   qel_carry(<target> <file target>...)
# puts the bytes of each file target's output into <target> (an object the linker makes
# of them, `ld -r -b binary`) and writes the table of src/app/carried.hpp: each file's
# name, the digest of its bytes and where they lie.
#
# Run as a script (cmake -DFILES="a|b" -DOUT= -P carried_files.cmake), it writes the table.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(QEL_CARRIED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
  function(qel_carry target)
    set(dir ${CMAKE_BINARY_DIR}/carried)
    set(files)
    foreach(t ${ARGN})
      set(obj ${dir}/${t}.o)
      # Run beside the file, so that the symbols the linker names after it carry its name alone.
      add_custom_command(
        OUTPUT ${obj}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${CMAKE_LINKER} -r -b binary -z noexecstack -o ${obj} $<TARGET_FILE_NAME:${t}>
        WORKING_DIRECTORY $<TARGET_FILE_DIR:${t}>
        DEPENDS ${t} $<TARGET_FILE:${t}>
        COMMENT "Bytes of ${t}"
        VERBATIM)
      set_source_files_properties(${obj} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
      target_sources(${target} PRIVATE ${obj})
      list(APPEND files $<TARGET_FILE:${t}>)
    endforeach()
    set(table ${dir}/carried_files.cpp)
    add_custom_command(
      OUTPUT ${table}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${CMAKE_COMMAND} "-DFILES=$<JOIN:${files},|>" -DOUT=${table} -P ${QEL_CARRIED_SCRIPT}
      DEPENDS ${ARGN} ${files} ${QEL_CARRIED_SCRIPT}
      COMMENT "Table of the carried files"
      VERBATIM)
    target_sources(${target} PRIVATE ${table})
    set_source_files_properties(${table} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
  endfunction()
  return()
endif()

string(REPLACE "|" ";" files "${FILES}")
set(decls "")
set(rows "")
foreach(f IN LISTS files)
  get_filename_component(name "${f}" NAME)
  string(MAKE_C_IDENTIFIER "${name}" id)
  file(SHA256 "${f}" sum)
  string(SUBSTRING "${sum}" 0 16 digest)
  string(APPEND decls "extern \"C\" const unsigned char _binary_${id}_start[], _binary_${id}_end[];\n")
  string(APPEND rows "    {\"${name}\", \"${digest}\", {_binary_${id}_start, _binary_${id}_end}},\n")
endforeach()
set(c "// Written by cmake/carried_files.cmake: do not edit.\n#include \"app/carried.hpp\"\n\n${decls}\n")
string(APPEND c "namespace qel::app {\n\nstd::span<const platform::carried::File> carried_files() {\n")
string(APPEND c "  static const platform::carried::File files[] = {\n${rows}  };\n  return files;\n}\n\n}  // namespace qel::app\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL c)
  file(WRITE "${OUT}" "${c}")
endif()
