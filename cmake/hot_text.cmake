# The code that the common calls run (cmake/hot_text.txt, written by
# scripts/gen-hot-text.py) placed together at the front of the executable's code: spread
# over the 10 MB of code, a short call faulted its pages in at some fifty places, packed
# it takes a handful. Each name is a function's own section (the libraries are compiled
# with -ffunction-sections); a name that no longer exists matches nothing.
#   qel_hot_text(<target> <list file>)
function(qel_hot_text target list)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  file(STRINGS ${list} names REGEX "^[^#]")
  set(script "/* Written by cmake/hot_text.cmake from ${list}. */\nSECTIONS\n{\n  .text.qel_hot :\n  {\n")
  foreach(n IN LISTS names)
    string(APPEND script "    *(.text.${n} .text.startup.${n})\n")
  endforeach()
  string(APPEND script "  }\n}\nINSERT BEFORE .text;\n")
  set(ld ${CMAKE_BINARY_DIR}/hot_text.ld)
  file(WRITE ${ld}.in "${script}")
  configure_file(${ld}.in ${ld} COPYONLY)
  target_link_options(${target} PRIVATE "-Wl,-T,${ld}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ld})
endfunction()
