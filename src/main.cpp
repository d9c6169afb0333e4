// qel: one executable for the command line, the daemon and the brain.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("qel 0.1.0");
    return 0;
  }
  std::fputs("qel: this build does not provide commands yet\n", stderr);
  return 2;
}
