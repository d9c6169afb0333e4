/*
 * Reads the parsed matches of `qel knock` into one typed record, and builds the argument
 * definitions those matches come from. The two halves meet only through argument names: a reader
 * asks for a value by the name that define_knock declares, so a rename in one half has to be made
 * in the other. One table pairs subcommand names with readers in the order of the KnockAction
 * alternatives; parsing hands it to read_group, and command_path indexes it to get back from a
 * record to its name. The readers carry values as typed and judge neither surface names nor
 * directions.
 */
#include "cli/commands/knock/defs_knock.hpp"

#include <array>

#include "cli/core/defs_reading.hpp"

namespace qel::cli {

using argparse::Matches;
using argparse::ParseError;
using defs_reading::SubReader;

namespace {

// Both direction flags are copied without comparing them, so a KnockSend with both or neither set
// can leave here. Whoever runs the record has to settle that.
std::expected<KnockAction, ParseError> read_send(Matches& m) {
  KnockSend s;
  QEL_DEFS_TAKE(target, m.take_text("target"));
  s.target = std::move(target);
  s.surfaces = m.take_opt_text("surfaces");
  // The lookup key is the argument's own name, not its spelling on the command line, where this
  // option is `--for`.
  s.for_endpoint = m.take_opt_text("for_endpoint");
  QEL_DEFS_TAKE(send_only, m.take_flag("send_only"));
  QEL_DEFS_TAKE(send_receive, m.take_flag("send_receive"));
  s.send_only = send_only;
  s.send_receive = send_receive;
  return s;
}

std::expected<KnockAction, ParseError> read_list(Matches& m) {
  KnockList l;
  // Here the key is plain "for", unlike the "for_endpoint" of a send. The field carries an
  // underscore because `for` is a C++ keyword.
  l.for_ = m.take_opt_text("for");
  QEL_DEFS_TAKE(json, m.take_flag("json"));
  l.json = json;
  return l;
}

// A record with neither surfaces nor approve_requested is still produced here; the approve verb
// refuses it when it runs, before it loads any knocks.
std::expected<KnockAction, ParseError> read_approve(Matches& m) {
  KnockApprove a;
  QEL_DEFS_TAKE(id, m.take_text("id"));
  a.id = std::move(id);
  a.surfaces = m.take_opt_text("surfaces");
  QEL_DEFS_TAKE(approve_requested, m.take_flag("approve_requested"));
  QEL_DEFS_TAKE(admit_node, m.take_flag("admit_node"));
  a.approve_requested = approve_requested;
  a.admit_node = admit_node;
  a.monic = m.take_opt_text("monic");
  return a;
}

std::expected<KnockAction, ParseError> read_deny(Matches& m) {
  QEL_DEFS_TAKE(id, m.take_text("id"));
  return KnockDeny{std::move(id)};
}

std::expected<KnockAction, ParseError> read_new_code(Matches& m) {
  KnockNewCode n;
  n.surfaces = m.take_opt_text("surfaces");
  QEL_DEFS_TAKE(for_node, m.take_flag("for_node"));
  QEL_DEFS_TAKE(admit_node, m.take_flag("admit_node"));
  n.for_node = for_node;
  n.admit_node = admit_node;
  // The option is declared as repeatable and split on commas, so `--subnet a,b --subnet c` arrives
  // as the three entries a, b, c.
  n.subnet = m.take_texts("subnet");
  n.monic = m.take_opt_text("monic");
  return n;
}

// The code is passed on as typed, without decoding, and the two direction flags are as unchecked
// as those of a send.
std::expected<KnockAction, ParseError> read_redeem(Matches& m) {
  KnockRedeem r;
  QEL_DEFS_TAKE(code, m.take_text("code"));
  r.code = std::move(code);
  QEL_DEFS_TAKE(send_only, m.take_flag("send_only"));
  QEL_DEFS_TAKE(send_receive, m.take_flag("send_receive"));
  r.send_only = send_only;
  r.send_receive = send_receive;
  return r;
}

// In the order of the record's variants.
constexpr std::array<SubReader<KnockAction>, 6> knock_readers = {{
    {"send", read_send},
    {"list", read_list},
    {"approve", read_approve},
    {"deny", read_deny},
    {"new-code", read_new_code},
    {"redeem", read_redeem},
}};
// This catches a missing or extra row, but not two rows in the wrong order. With "list" and
// "approve" swapped it would still compile, and command_path would call a KnockList "approve".
static_assert(knock_readers.size() == std::variant_size_v<KnockAction>);

}  // namespace

std::expected<KnockAction, ParseError> parse_knock_action(Matches& knock) {
  return defs_reading::read_group<KnockAction>(knock, knock_readers);
}

// The alternative's position in the variant selects the row: a KnockNewCode has index 4, and row 4
// is "new-code".
std::string command_path(const KnockAction& action) { return std::string(knock_readers[action.index()].name); }

}  // namespace qel::cli

namespace qel::cli::defs {

using argparse::Arg;
using argparse::ArgDef;
using argparse::CmdDef;

namespace {

const std::string surfaces_value = "S1,S2|ALL";

// Built during static initialization, so knock_options must not be called from a static
// initializer in another file, where this string may not exist yet.
const std::string knock_surfaces_help =
    "Surfaces to request: a comma list, or ALL. Case is ignored; an unrecognised name is refused and the known ones "
    "are listed. A knock asks for MSG by default — only use --surfaces if you need more than MSG";

// The four options of a knock, shared by the bare form and `knock send`. The parser
// leaves the choice between the two directions to the handler.
std::vector<ArgDef> knock_options() {
  // Each call builds a new list, because with_target takes its list over and adds the positional
  // to it.
  return {
      Arg::opt("surfaces").value_name(surfaces_value).help(knock_surfaces_help),
      Arg::opt("for_endpoint")
          .long_name("for")
          .value_name("ENDPOINT")
          .help("Knock on behalf of a local endpoint (verified to exist here)"),
      Arg::flag("send_only").help(
          "Ask to reach them, and deliberately not the reverse. Required unless you choose --send-receive: a knock "
          "must say which way reach runs for YOUR side"),
      Arg::flag("send_receive").help(
          "Also open YOUR OWN side to them, so reach runs both ways the moment they answer. Written by your own "
          "daemon, only for the endpoint you knocked, and only once"),
  };
}

// The target differs between the two callers, optional in the bare form and required in `knock
// send`, so it is passed in and placed ahead of the shared options.
std::vector<ArgDef> with_target(ArgDef target, std::vector<ArgDef> rest) {
  rest.insert(rest.begin(), std::move(target));
  return rest;
}

// Leaves the arguments empty for the caller to fill. The name has to match its row in
// knock_readers.
CmdDef command(std::string name, std::string help) {
  CmdDef c;
  c.name = std::move(name);
  c.help = std::move(help);
  return c;
}

}  // namespace

// Replaces only the arguments and subcommands of the command passed in; its name and help text
// stay as the caller set them.
void define_knock(CmdDef& knock) {
  // The bare target is not marked required, since `qel knock list` gives a subcommand and no
  // target.
  knock.args = with_target(Arg::pos("target", 1).help("The endpoint to ask — the bare form of `knock send`"),
                           knock_options());

  CmdDef send = command("send", "Ask `target` to let you reach it");
  send.args = with_target(Arg::pos("target", 1).required().help("The endpoint to ask"), knock_options());

  CmdDef list = command("list", "Show the knocks waiting for you");
  // Its own --json, with no help text, stands in for the global one.
  list.args = {
      Arg::opt("for").value_name("ENDPOINT").help("Show another local endpoint's inbox (yours by default)"),
      Arg::flag("json"),
  };

  const std::string knock_id_help = "The knock id, as shown by `qel knock list`";

  // The conflict makes the parser turn down `--approve-requested` together with `--surfaces`.
  // `--admit-node` is tied to neither and may accompany both ways of naming the grant.
  CmdDef approve = command("approve", "Approve a waiting knock");
  approve.args = {
      Arg::pos("id", 1).required().help(knock_id_help),
      Arg::opt("surfaces")
          .value_name("S1,S2")
          .help("Grant exactly these surfaces (comma list). Omit with --approve-requested to grant what was asked "
                "for. Case is ignored; an unrecognised name is refused and the known ones are listed"),
      Arg::flag("approve_requested").conflicts({"surfaces"}).help("Grant precisely what the knock requested"),
      Arg::flag("admit_node").help(
          "Confirm a grant that admits the knocker's whole machine — needed when a requested surface carries no "
          "proven sender"),
      Arg::opt("monic")
          .value_name("MESSAGE")
          .help("Record a standing note about the knocker in your own mind, imparted when the approval lands. A note "
                "you already hold about them wins — it is kept and named rather than replaced"),
  };

  CmdDef deny = command("deny", "Refuse a waiting knock");
  deny.args = {Arg::pos("id", 1).required().help(knock_id_help)};

  // The conditions in the help texts of `--for-node` and `--admit-node` are not part of these
  // definitions, so parsing alone does not enforce them.
  CmdDef new_code = command("new-code", "Mint an invite code that grants the named surfaces when redeemed");
  new_code.args = {
      Arg::opt("surfaces")
          .value_name(surfaces_value)
          .help("Surfaces the code grants: a comma list, or ALL. Case is ignored; an unrecognised name is refused "
                "and the known ones are listed"),
      Arg::flag("for_node").help("Mint a NODE-target code (engine room only)"),
      Arg::flag("admit_node").help(
          "Acknowledge that redeeming this code admits the redeemer's whole MACHINE. Required when the code grants a "
          "surface that carries no proven sender, because such a surface can only bind a node subject"),
      Arg::opt("subnet")
          .value_name("NAME[,NAME…]")
          .multi()
          .delimiter(',')
          .help("Which of your subnets to seal the code to — a comma list, or repeat the flag. OMIT IT to seal for "
                "every subnet you belong to, which is the default. A redeemer must share one of the sealed subnets "
                "to read the code's route at all, so naming fewer narrows who can redeem"),
      Arg::opt("monic")
          .value_name("MESSAGE")
          .help("Record a standing note about whoever redeems this code, imparted into your own mind when they do"),
  };

  // Neither direction flag can be marked required, because that would force, say, `--send-only` on
  // someone who wants `--send-receive`.
  CmdDef redeem = command("redeem", "Present an invite code you were given");
  redeem.args = {
      Arg::pos("code", 1).required().help("The code"),
      Arg::flag("send_only").help(
          "Take the reach the code grants, and deliberately not the reverse. Required unless you choose "
          "--send-receive"),
      Arg::flag("send_receive").help(
          "Also open YOUR OWN side to the code's target, armed against this code before it is presented and written "
          "only if the redemption is proven. A refusal disarms it; no answer leaves it armed"),
  };

  // The local definitions are moved from here and must not be read afterwards. Their order is the
  // same as in knock_readers.
  knock.subs = {std::move(send), std::move(list),     std::move(approve),
                std::move(deny), std::move(new_code), std::move(redeem)};
}

}  // namespace qel::cli::defs
