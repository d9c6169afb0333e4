// `qel how-to [topic]`: the binary's own usage guidance for agents.
#include "cli/core/commands.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<HowTo>& verb_form(std::type_identity<HowTo>) {
  static const auto f = argparse::form<HowTo>(
      argparse::cmd("how-to")
          .about("Task-oriented instructions for agents: `how-to <topic>`")
          .more("The binary's own usage guidance, written for an agent to read and follow. Bare `how-to` lists "
                "the topics."),
      {
          Arg::pos("topic", 1, &HowTo::topic).help("The topic to print (omit to list available topics)"),
      });
  return f;
}

int verb_run(const HowTo&, const Invocation&) { return not_provided_yet("how-to"); }

}  // namespace qel::cli
