#include "platform/result.hpp"
#include "cli/commands/node/defs_node_access.hpp"

#include <array>

#include "cli/core/defs_reading.hpp"

namespace qel::cli {

using argparse::Matches;
using argparse::ParseError;

namespace {

using Result = qel::Result<NodeAccessCommand, ParseError>;

template <class Rule>
Result read_rule(Matches& s) {
  Rule r;
  r.for_endpoint = s.take_opt_text("for_endpoint");
  r.surfaces = s.take_opt_text("surfaces");
  r.subject_endpoint = s.take_opt_text("subject_endpoint");
  r.subject_node = s.take_opt_text("subject_node");
  r.any_of = s.take_opt_text("any_of");
  r.origin = s.take_opt_text("origin");
  return r;
}

constexpr std::array<defs_reading::SubReader<NodeAccessCommand>, 3> readers = {{
    {"allow", read_rule<NodeAccessAllow>},
    {"deny", read_rule<NodeAccessDeny>},
    {"remove", read_rule<NodeAccessRemove>},
}};
static_assert(readers.size() == std::variant_size_v<NodeAccessCommand>);

}  // namespace

Result parse_node_access_command(Matches& access) {
  return defs_reading::read_group<NodeAccessCommand>(access, readers);
}

bool node_access_has_subcommand(std::string_view name) {
  return defs_reading::names_one_of<NodeAccessCommand>(readers, name);
}

std::string command_path(const NodeAccessCommand& c) { return std::string(readers[c.index()].name); }

}  // namespace qel::cli

namespace qel::cli::defs {

using argparse::Arg;
using argparse::ArgDef;
using argparse::CmdDef;

namespace {

const char* const subject_node_help = "Subject: an origin node — its pubkey hex, `self` for this node, or a node name";

// The six options, the same on each subcommand but for the help of --for.
std::vector<ArgDef> rule_args(const char* for_help) {
  ArgDef for_endpoint = Arg::opt("for_endpoint").long_name("for").value_name("ENDPOINT");
  if (for_help) for_endpoint.help = for_help;
  return {
      std::move(for_endpoint),
      Arg::opt("surfaces").value_name("S1,S2|ALL"),
      Arg::opt("subject_endpoint").long_name("endpoint").value_name("ID"),
      Arg::opt("subject_node")
          .long_name("node")
          .value_name("NODE")
          .conflicts({"subject_endpoint"})
          .help(subject_node_help),
      Arg::opt("any_of").value_name("SUBNET").conflicts({"subject_endpoint", "subject_node"}),
      Arg::opt("origin").value_name("user|agent"),
  };
}

}  // namespace

CmdDef& node_access_args(CmdDef& access) {
  CmdDef allow = argparse::cmd("allow")
                     .about("Add an ALLOW rule node-wide, or on one endpoint's chain with `--for`")
                     .more(
                         "NOT a whitelist and NOT a mode change: the chain is strict first-match and bottoms at "
                         "implicit-open, so this admits the named subject without excluding anyone else, and it leaves "
                         "every mode exactly as it found it.");
  allow.args = rule_args("Edit this endpoint's own rules instead of the node-wide tier");

  CmdDef deny = argparse::cmd("deny").about("Refuse a subject node-wide, or for one endpoint with `--for`");
  deny.args = rule_args(nullptr);

  CmdDef remove = argparse::cmd("remove").about("Remove a rule by restating it — node-wide, or for one endpoint");
  remove.args = rule_args(nullptr);

  for (CmdDef* c : {&allow, &deny, &remove}) access.subs.push_back(std::move(*c));
  return access;
}

void define_node_access(CmdDef& node) {
  if (CmdDef* access = node.find_sub("access")) node_access_args(*access);
}

}  // namespace qel::cli::defs
