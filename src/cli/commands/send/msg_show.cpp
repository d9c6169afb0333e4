// `qel msg show <id>`: one message read back by its short id.
#include "cli/commands/send/defs_msg.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<MsgShow>& verb_form(std::type_identity<MsgShow>) {
  static const auto f = argparse::form<MsgShow>(
      argparse::cmd("show").about("Render one message by its short-ID, with its attachment links"),
      {Arg::pos("id", 1, &MsgShow::id).required().help("The 8-character (or longer, if it lengthened) short-ID")});
  return f;
}

int verb_run(const MsgShow&, const Invocation&) { return not_provided_yet("msg show"); }

}  // namespace qel::cli
