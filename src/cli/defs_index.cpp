// One line per command or group whose definitions live in a defs_<group>.cpp file.
#include "cli/defs.hpp"

namespace qel::cli::defs {

std::span<const GroupDefiner> group_definers() {
  static const GroupDefiner definers[] = {
      {"send", define_send},
      {"ring", define_ring},
  };
  return definers;
}

}  // namespace qel::cli::defs
