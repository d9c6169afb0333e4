// `qel subnet status`: show subnet membership: name, paired nodes, endpoints.
#include "cli/commands/subnet/defs_subnet.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<SubnetStatus>& verb_form(std::type_identity<SubnetStatus>) {
  static const auto f = argparse::form<SubnetStatus>(
      argparse::cmd("status")
          .about("Show subnet membership: name, paired nodes, endpoints")
          .more("Never prints seeds, epochs, or pairing codes. Bare `qel subnet` is the same view."),
      {
          Arg::pos("name", 1, &SubnetStatus::name).help("Limit to one subnet (all member subnets otherwise)"),
          Arg::flag("nodes", &SubnetStatus::nodes)
              .help("Per-node rows: label, online/offline, [online endpoints/total]"),
      });
  return f;
}

int verb_run(const SubnetStatus&, const Invocation&) { return not_provided_yet("subnet status"); }

}  // namespace qel::cli
