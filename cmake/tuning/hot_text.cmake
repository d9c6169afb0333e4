# What the common calls use (written by scripts/gen-hot-text.py) placed together: their
# code at the front of the executable's code (hot_text.txt: spread over its 10 MB,
# a short call faulted code in at some fifty places, packed a handful), and the
# zero-initialised objects they touch at the front of .bss (hot_bss.txt: some
# 12 KB of its 114 KB, spread over nearly every page). Each name is a section of its own
# (the libraries are compiled with -ffunction-sections -fdata-sections); a name that no
# longer exists matches nothing, and the test tuning.HotTextNamesMatchTheExecutable fails
# once fewer than 95% match (`ninja qel_hot_text_list` writes the lists anew).
#   qel_hot_text(<target> <function list> <object list>)
function(qel_hot_text target text_list bss_list)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${text_list} ${bss_list})
  file(STRINGS ${text_list} functions REGEX "^[^#]")
  file(STRINGS ${bss_list} objects REGEX "^[^#]")
  set(script "/* Written by cmake/tuning/hot_text.cmake from ${text_list} and ${bss_list}. */\nSECTIONS\n{\n")
  string(APPEND script "  .text.qel_hot :\n  {\n")
  foreach(n IN LISTS functions)
    string(APPEND script "    *(.text.${n} .text.startup.${n})\n")
  endforeach()
  string(APPEND script "  }\n}\nINSERT BEFORE .text;\nSECTIONS\n{\n  .bss.qel_hot (NOLOAD) :\n  {\n")
  foreach(n IN LISTS objects)
    string(APPEND script "    *(.bss.${n})\n")
  endforeach()
  # SQLite's archive has one section for all its objects, most of which every open touches.
  string(APPEND script "    *libsqlite3.a:*(.bss)\n")
  string(APPEND script "  }\n}\nINSERT BEFORE .bss;\n")
  set(ld ${CMAKE_BINARY_DIR}/hot_text.ld)
  file(WRITE ${ld}.in "${script}")
  configure_file(${ld}.in ${ld} COPYONLY)
  target_link_options(${target} PRIVATE "-Wl,-T,${ld}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ld})
endfunction()
