// `qel qel`: the hidden banner.
#include "cli/core/commands.hpp"
#include "cli/core/defs.hpp"
#include "cli/core/dispatch.hpp"
#include "cli/core/output.hpp"

namespace qel::cli {

const argparse::Form<Qel>& verb_form(std::type_identity<Qel>) {
  static const auto f = argparse::form<Qel>(argparse::cmd("qel").hidden(), {});
  return f;
}

namespace {
const std::string& banner_text() {
  static const std::string text =
      "qel " + std::string(defs::program_version) + " — one executable for the command line, the daemon and the brain";
  return text;
}
}  // namespace

const std::string_view qel_banner = banner_text();

int verb_run(const Qel&, const Invocation&) {
  print_stdout(std::string(qel_banner) + "\n");
  return 0;
}

}  // namespace qel::cli
