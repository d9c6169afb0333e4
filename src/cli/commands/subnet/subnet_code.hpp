// The printable result of the subnet code commands: the code, its otpauth URI, the QR
// picture and the expiry, or the verdict of a selection that cannot show one; and the
// proof that a freshly minted admin key was captured by an authenticator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands/subnet/elevation.hpp"
#include "cli/route/subnet_seeds.hpp"

namespace qel::cli {

struct SubnetCodeOutput {
  std::string verdict;              // one line, no line break
  std::optional<std::string> body;  // printed before the verdict; absent for every failure
  int exit_code = 0;                // 0 shown, 1 unreadable seed, 2 selection failure, 3 elevation
  bool fresh = false;               // minted by this very command
  bool operator==(const SubnetCodeOutput&) const = default;
};

// The local "HH:MM" until which a code shown at `now` is accepted.
std::string code_expiry_text(std::uint64_t now);

// Pure formatting apart from the local time zone; never fails.
SubnetCodeOutput show_subnet_code(const SubnetSeeds& selection, std::uint64_t now, Elevation elevation);
// subnet create's renderer: the member key block of a freshly minted subnet; any other
// selection is show_subnet_code's. `heal_hint`: this node holds a subnet that captured no
// mode here (an older build minted it), so the way to heal one is told.
SubnetCodeOutput render_subnet_material(const SubnetSeeds& selection, std::uint64_t now, Elevation elevation,
                                        bool heal_hint);

// None when the capture was proven; else the refusal to print (nothing was changed).
// `ceremony` is "create" or "rotation".
std::optional<std::string> prove_admin_key_capture(std::string_view subnet, const store::Seed& admin_seed,
                                                   std::string_view ceremony);
inline std::optional<std::string> prove_admin_capture(std::string_view subnet, const store::Seed& admin_seed,
                                                      std::string_view verb) {
  return prove_admin_key_capture(subnet, admin_seed, verb);
}

}  // namespace qel::cli
