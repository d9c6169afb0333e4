# The files compiled alone rather than in a unity batch (cmake/unity.cmake); every other
# file of a library or test binary joins a batch. Files of one namespace in one batch
# share its unnamed namespace and see each other's macros, so a file whose own helpers
# take a name that another file of its target also uses shows as a redefinition or an
# ambiguous call: give the helper a name of its own, keep the file's helpers (and its
# using-directives) in a namespace named after the file, or list the file here.
set(QEL_UNITY_ALONE
  # ncurses defines OK, a name SQLiteCpp declares.
  src/cli/picker/picker_term.cpp
)
