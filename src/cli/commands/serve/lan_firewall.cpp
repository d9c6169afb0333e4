// `qel serve lan-firewall`: the hidden, privileged admission helper of the LAN listener.
#include "cli/commands/serve/defs_serve.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ServeLanFirewall>& verb_form(std::type_identity<ServeLanFirewall>) {
  static const auto f = argparse::form<ServeLanFirewall>(
      argparse::cmd("lan-firewall").hidden().about("Privileged, fresh-state admission helper. Never starts a listener"),
      {Arg::opt("broker", &ServeLanFirewall::broker).required()});
  return f;
}

int verb_run(const ServeLanFirewall&, const Invocation&) { return not_provided_yet("serve lan-firewall"); }

}  // namespace qel::cli
