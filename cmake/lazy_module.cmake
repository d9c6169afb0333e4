# Modules the executable carries inside itself and loads on first use (x86-64).
# Included, it defines
#   qel_lazy_module(<name> OBJECTS <object library> WHAT <text> TAG <failure tag> [LIBS <libs>...])
# which builds lib<prefix>_<name>.so (under modules/, a step of the build only) from the
# object library's files, carries its bytes in the executable and gives the executable,
# in place of those files, one trampoline per function they define. A target linking the
# static form of those files should do so only where the property QEL_LAZY_<NAME> is
# not set: the executable sets it. And
#   qel_lazy_library(<name> LIBRARY <soname> FUNCTIONS <functions>... WHAT <text> TAG <tag>)
# which gives the executable one trampoline per named function of a system library
# (opened by its soname at the first call of any of them) so that the executable does
# not load the library at every start; the link leaves the library out when nothing
# else needs it. And
#   qel_embed_module(<target> <module target> <symbol>)
# which carries the module's bytes in <target>, from <symbol> to <symbol>_end (hidden,
# in a section of their own that nothing touches until the module is opened), built
# again whenever the module changes.
#
# Run as a script (cmake -DNM= -DOBJS="a.o|b.o" -DPREFIX= -DFILE= -DWHAT= -DTAG= -DOUT_C=
# -DOUT_LIST= -DOUT_RSP= -P lazy_module.cmake), it writes the executable's side (with
# -DFUNCS="f|g" in place of -DNM and -DOBJS: those functions of a system library, no image):
#   OUT_C     the trampolines, each jumping through a slot that the loader fills (an empty
#             slot calls the loader first), the table of names the loader looks up in the
#             module and the module's description (src/app/lazy_module.h)
#   OUT_LIST  the dynamic list: what the module takes from the executable, exported
#   OUT_RSP   the linker options that export those symbols and make sure they are linked
# Run with -DIMAGE=<module file> -DSYMBOL= -DOUT_C=, it writes the unit that carries the
# module's bytes.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(QEL_LAZY_MODULE_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
  function(qel_embed_module target module symbol)
    set(dir ${CMAKE_BINARY_DIR}/embed)
    set(out ${dir}/${symbol}.c)
    # The unit names the module's hash, so that a compiler cache keyed on the unit's text
    # never hands back the bytes of an older module.
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${CMAKE_COMMAND} "-DIMAGE=$<TARGET_FILE:${module}>" -DSYMBOL=${symbol} -DOUT_C=${out}
              -P ${QEL_LAZY_MODULE_SCRIPT}
      DEPENDS ${module} ${QEL_LAZY_MODULE_SCRIPT}
      COMMENT "Bytes of ${module}"
      VERBATIM)
    target_sources(${target} PRIVATE ${out})
    set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
    add_dependencies(${target} ${module})
  endfunction()

  function(qel_lazy_module name)
    cmake_parse_arguments(ARG "" "OBJECTS;WHAT;TAG" "LIBS" ${ARGN})
    string(TOUPPER ${name} upper)
    set(module qel_${name}_module)
    set(file libqel_${name}.so)
    add_library(${module} MODULE $<TARGET_OBJECTS:${ARG_OBJECTS}>)
    target_link_libraries(${module} PRIVATE ${ARG_LIBS})
    # Its own C++ runtime, hidden, and its own references bound to itself. Without its
    # symbol table: the loader needs only the dynamic one, and the memory file that
    # holds the module lasts as long as the process.
    target_link_options(${module} PRIVATE -static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL -Wl,-Bsymbolic
                        -Wl,--strip-all)
    set_target_properties(${module} PROPERTIES PREFIX "lib" OUTPUT_NAME qel_${name}
                                               LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/modules)
    set(dir ${CMAKE_BINARY_DIR}/lazy_${name})
    add_custom_command(
      OUTPUT ${dir}/stubs.c ${dir}/exports.list ${dir}/link.rsp
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} "-DOBJS=$<JOIN:$<TARGET_OBJECTS:${ARG_OBJECTS}>,|>"
              -DPREFIX=qel_lazy_${name} -DFILE=${file} "-DWHAT=${ARG_WHAT}" -DTAG=${ARG_TAG}
              -DOUT_C=${dir}/stubs.c -DOUT_LIST=${dir}/exports.list -DOUT_RSP=${dir}/link.rsp
              -P ${QEL_LAZY_MODULE_SCRIPT}
      DEPENDS $<TARGET_OBJECTS:${ARG_OBJECTS}> ${QEL_LAZY_MODULE_SCRIPT}
      COMMENT "Trampolines of ${file}"
      VERBATIM)
    target_sources(qel PRIVATE ${dir}/stubs.c)
    qel_embed_module(qel ${module} qel_lazy_${name}_image)
    target_compile_definitions(qel PRIVATE QEL_LAZY_${upper}=1)
    set_property(TARGET qel PROPERTY QEL_LAZY_${upper} ON)
    set_property(TARGET qel APPEND PROPERTY LINK_DEPENDS ${dir}/link.rsp)
    target_link_options(qel PRIVATE "@${dir}/link.rsp")
    target_link_libraries(qel PRIVATE ${CMAKE_DL_LIBS})
    add_dependencies(qel ${module})
  endfunction()

  # The trampolines land in an object library of that name (qel_lazy_<name>): a target
  # whose sources include its objects and src/app/lazy_module.cpp takes the functions
  # from it, and links the library itself only where something else still needs it.
  function(qel_lazy_library name)
    cmake_parse_arguments(ARG "" "LIBRARY;WHAT;TAG" "FUNCTIONS" ${ARGN})
    set(dir ${CMAKE_BINARY_DIR}/lazy_${name})
    list(JOIN ARG_FUNCTIONS "|" funcs)
    add_custom_command(
      OUTPUT ${dir}/stubs.c
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${CMAKE_COMMAND} "-DFUNCS=${funcs}" -DPREFIX=qel_lazy_${name} -DFILE=${ARG_LIBRARY}
              "-DWHAT=${ARG_WHAT}" -DTAG=${ARG_TAG} -DOUT_C=${dir}/stubs.c -P ${QEL_LAZY_MODULE_SCRIPT}
      DEPENDS ${QEL_LAZY_MODULE_SCRIPT}
      COMMENT "Trampolines of ${ARG_LIBRARY}"
      VERBATIM)
    add_library(qel_lazy_${name} OBJECT ${dir}/stubs.c)
    target_include_directories(qel_lazy_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    set_source_files_properties(${dir}/stubs.c PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endfunction()
  return()
endif()

if(IMAGE)
  foreach(ch "\"" "\\" "\n")
    string(FIND "${IMAGE}" "${ch}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${IMAGE}: a path the assembler cannot quote")
    endif()
  endforeach()
  file(SHA256 "${IMAGE}" sum)
  get_filename_component(name "${IMAGE}" NAME)
  string(REGEX REPLACE "[^A-Za-z0-9]" "_" section "${name}")
  set(c "// Generated by cmake/lazy_module.cmake: do not edit.\n// The bytes of ${name}.\n__asm__(\n")
  string(APPEND c "\"# ${name} sha256 ${sum}\\n\"\n")
  string(APPEND c "\"  .section .qel_module.${section},\\\"a\\\",%progbits\\n\"\n")
  string(APPEND c "\"  .balign 64\\n\"\n")
  foreach(at "${SYMBOL}" "${SYMBOL}_end")
    string(APPEND c "\"  .globl ${at}\\n  .hidden ${at}\\n  .type ${at},%object\\n\"\n")
  endforeach()
  string(APPEND c "\"${SYMBOL}:\\n\"\n")
  string(APPEND c "\"  .incbin \\\"${IMAGE}\\\"\\n\"\n")
  string(APPEND c "\"${SYMBOL}_end:\\n\"\n")
  string(APPEND c "\"  .previous\\n\");\n")
  set(old "")
  if(EXISTS "${OUT_C}")
    file(READ "${OUT_C}" old)
  endif()
  if(NOT old STREQUAL c)
    file(WRITE "${OUT_C}" "${c}")
  endif()
  return()
endif()

set(functions)
set(imports)
if(DEFINED FUNCS)
  string(REPLACE "|" ";" functions "${FUNCS}")
  list(SORT functions)
else()
string(REPLACE "|" ";" objs "${OBJS}")
execute_process(COMMAND ${NM} -g -P --defined-only ${objs} OUTPUT_VARIABLE defined_out RESULT_VARIABLE rc1)
execute_process(COMMAND ${NM} -g -P --undefined-only ${objs} OUTPUT_VARIABLE undefined_out RESULT_VARIABLE rc2)
if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
  message(FATAL_ERROR "nm failed on ${objs}")
endif()

string(REGEX MATCHALL "[^\n]+" defined_lines "${defined_out}")
set(functions)
set(all_defined)
foreach(line IN LISTS defined_lines)
  if(line MATCHES "^([^ ]+) ([A-Za-z]) ")
    list(APPEND all_defined "${CMAKE_MATCH_1}")
    if(CMAKE_MATCH_2 STREQUAL "T")
      list(APPEND functions "${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES functions)
list(SORT functions)

# Only the project's own symbols come from the executable; the module brings the rest.
string(REGEX MATCHALL "[^\n]+" undefined_lines "${undefined_out}")
set(imports)
foreach(line IN LISTS undefined_lines)
  if(line MATCHES "^([^ ]+) U")
    set(name "${CMAKE_MATCH_1}")
    if(name MATCHES "^_Z[A-Z]*N*[A-Z]*3qel")
      list(FIND all_defined "${name}" at)
      if(at EQUAL -1)
        list(APPEND imports "${name}")
      endif()
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES imports)
list(SORT imports)
endif()

list(LENGTH functions n)
set(c "// Generated by cmake/lazy_module.cmake: do not edit.\n#include \"app/lazy_module.h\"\n\n")
string(APPEND c "void* ${PREFIX}_slots[${n}];\n")
string(APPEND c "const char* const ${PREFIX}_names[${n}] = {\n")
foreach(f IN LISTS functions)
  string(APPEND c "  \"${f}\",\n")
endforeach()
string(APPEND c "};\n")
if(DEFINED FUNCS)
  set(image "0, 0")
else()
  string(APPEND c "extern const unsigned char ${PREFIX}_image[], ${PREFIX}_image_end[];\n")
  set(image "${PREFIX}_image, ${PREFIX}_image_end")
endif()
string(APPEND c "const struct qel_lazy_module ${PREFIX}_module = {\"${FILE}\", \"${WHAT}\", \"${TAG}\", ")
string(APPEND c "${PREFIX}_slots, ${PREFIX}_names, ${n}, ${image}};\n\n__asm__(\n\".text\\n\"\n")
set(i 0)
foreach(f IN LISTS functions)
  math(EXPR off "${i} * 8")
  string(APPEND c "\".globl ${f}\\n.type ${f},@function\\n${f}:\\n\"\n")
  string(APPEND c "\"  movq ${PREFIX}_slots+${off}(%rip), %r11\\n  testq %r11, %r11\\n  jz 1f\\n  jmpq *%r11\\n\"\n")
  string(APPEND c "\"1: movl $${i}, %r11d\\n  jmp ${PREFIX}_common\\n\"\n")
  math(EXPR i "${i} + 1")
endforeach()
# The first call of a function: the argument registers are kept across the loader,
# which returns the function's address.
string(APPEND c "\"${PREFIX}_common:\\n\"\n")
string(APPEND c "\"  pushq %rdi\\n  pushq %rsi\\n  pushq %rdx\\n  pushq %rcx\\n  pushq %r8\\n  pushq %r9\\n  pushq %rax\\n\"\n")
string(APPEND c "\"  subq $128, %rsp\\n\"\n")
foreach(x RANGE 7)
  math(EXPR off "${x} * 16")
  string(APPEND c "\"  movdqu %xmm${x}, ${off}(%rsp)\\n\"\n")
endforeach()
string(APPEND c "\"  leaq ${PREFIX}_module(%rip), %rdi\\n  movl %r11d, %esi\\n  call qel_lazy_resolve\\n  movq %rax, %r11\\n\"\n")
foreach(x RANGE 7)
  math(EXPR off "${x} * 16")
  string(APPEND c "\"  movdqu ${off}(%rsp), %xmm${x}\\n\"\n")
endforeach()
string(APPEND c "\"  addq $128, %rsp\\n\"\n")
string(APPEND c "\"  popq %rax\\n  popq %r9\\n  popq %r8\\n  popq %rcx\\n  popq %rdx\\n  popq %rsi\\n  popq %rdi\\n\"\n")
string(APPEND c "\"  jmpq *%r11\\n\"\n);\n")

# An empty list is no valid dynamic list: without imports there is none.
set(list "{\n")
set(rsp "")
if(imports)
  set(rsp "-Wl,--dynamic-list=${OUT_LIST}\n")
endif()
foreach(s IN LISTS imports)
  string(APPEND list "  ${s};\n")
  string(APPEND rsp "-Wl,--undefined=${s}\n")
endforeach()
string(APPEND list "};\n")

# Rewritten only when changed, so an unchanged module does not relink the executable.
set(file_vars OUT_C OUT_LIST OUT_RSP)
set(text_vars c list rsp)
if(DEFINED FUNCS)
  set(file_vars OUT_C)
  set(text_vars c)
endif()
foreach(file_var text_var IN ZIP_LISTS file_vars text_vars)
  set(old "")
  if(EXISTS "${${file_var}}")
    file(READ "${${file_var}}" old)
  endif()
  if(NOT EXISTS "${${file_var}}" OR NOT old STREQUAL "${${text_var}}")
    file(WRITE "${${file_var}}" "${${text_var}}")
  endif()
endforeach()
