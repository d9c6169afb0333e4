// The knock group: its verbs listed once (the order of `KnockAction`), and the bare
// form `qel knock <target>` read beside them.
#include "cli/commands/knock/defs_knock.hpp"
#include "cli/commands/knock/knock_args.hpp"
#include "cli/commands/knock/knock_helpers.hpp"
#include "cli/core/commands.hpp"
#include "cli/core/output.hpp"
#include "cli/route/knock_route.hpp"
#include "platform/result.hpp"

namespace qel::cli {

using argparse::Arg;
using argparse::Matches;
using argparse::ParseError;

// The optional subcommand mode lets one form accept both `qel knock <target>` and `qel knock
// list`.
const argparse::Form<Knock>& verb_form(std::type_identity<Knock>) {
  static const auto f = argparse::form<Knock>(
      argparse::cmd("knock")
          .subcommands(argparse::SubMode::Optional)
          .about("Ask an endpoint to let you reach it, and answer the asks you receive")
          .more("Bare `qel knock <target>` sends the request; it lands in that endpoint's inbox and is never "
                "pushed at its agent — someone has to look. `qel knock list` shows what is waiting for you, "
                "`approve` and `deny` answer it. `new-code` mints an invite you can hand out, and `redeem` "
                "presents one you were given.")
          .more("A subcommand name always wins over the bare target, so an endpoint whose id is `send`, "
                "`list`, `approve`, `deny`, `new-code` or `redeem` is knocked as `qel knock send <id>`."),
      knock::options_with<Knock>(
          Arg::pos("target", 1, &Knock::target).help("The endpoint to ask — the bare form of `knock send`")));
  return f;
}

qel::Result<KnockAction, ParseError> parse_knock_action(Matches& knock) { return read_group<KnockAction>(knock); }

std::string command_path(const KnockAction& action) { return std::string(verb_name(action)); }

// For `qel knock list` the command becomes a KnockList; for a bare target there is no subcommand
// and `command` keeps its initial value.
qel::Result<Knock, ParseError> read_knock(Matches& m) {
  Knock k;
  // A subcommand name always wins over the bare target.
  if (const Matches* sub = m.subcommand(); sub && names_verb<KnockAction>(sub->name())) {
    QEL_TRY(command, parse_knock_action(m));
    k.command = std::move(command);
  }
  // Runs in both cases, so the fields of the bare form are filled even beside a chosen subcommand.
  QEL_TRY_VOID(form_of<Knock>().fill(m, k));
  return k;
}

// Knock needs its own reader because filling the form alone would not set `command`.
qel::Result<Knock, ParseError> verb_read(std::type_identity<Knock>, Matches& m) { return read_knock(m); }

// A bare knock is rewritten as a KnockSend, so both spellings end in the same send code; a chosen
// subcommand goes to its own verb.
int verb_run(const Knock& k, const Invocation& inv) {
  auto action = cmd_knock_target(k);
  if (!action) {
    proto::oneline::emit(action.error());
    return 1;
  }
  if (const auto* bare = std::get_if<KnockBareSend>(&*action)) {
    // The parser accepts both direction flags or neither, so the bare form is checked here before
    // anything is sent.
    if (auto refused = knock::directionality_refusal("", bare->send_only, bare->send_receive))
      return knock::refuse(*refused);
    // The values are matched to KnockSend by position. The last two are both bool, so swapping
    // them would compile and reverse the meaning of the flags.
    return verb_run(KnockSend{bare->target, bare->surfaces, bare->for_endpoint, bare->send_only, bare->send_receive},
                    inv);
  }
  // Whatever is not a bare send has to be a KnockCommand; std::get throws on any other
  // alternative.
  return run_verb(std::get<KnockCommand>(*action), inv);
}

// Takes arguments and verbs from the same forms that do the reading, so the definitions and the
// readers share one source.
void define_knock(argparse::CmdDef& knock) {
  knock.args = form_of<Knock>().def.args;
  knock.subs = verb_defs<KnockAction>();
}

}  // namespace qel::cli
