/*
 * Turns parsed `qel subnet` arguments into a typed SubnetCommand and builds the help and argument
 * tree for the same verbs. define_subnet fills in the command definition, while
 * parse_subnet_command hands the matches and the readers table to the generic group reader. Each
 * table row pairs a verb's typed name with a function that takes its values out of Matches by
 * string id. Two agreements hold this together: the ids equal those define_subnet declares, and
 * the rows follow the variant's order, because command_path indexes the table by variant index. No
 * verb is run here.
 */
#include "cli/commands/subnet/defs_subnet.hpp"

#include <array>

#include "cli/core/defs_reading.hpp"

namespace qel::cli {

using argparse::Matches;
using argparse::ParseError;

namespace {

using Result = std::expected<SubnetCommand, ParseError>;

// An absent name stays an empty optional, which is how the verb can tell "all subnets" from one
// named subnet.
Result read_status(Matches& s) {
  auto name = s.take_opt_text("name");
  QEL_DEFS_TAKE(nodes, s.take_flag("nodes"));
  return SubnetStatus{std::move(name), nodes};
}

// The values are placed by position, so their order must match the fields of SubnetCreate.
// Swapping `open` and `closed` would still compile and would reverse the mode.
Result read_create(Matches& s) {
  QEL_DEFS_TAKE(name, s.take_text("name"));
  QEL_DEFS_TAKE(open, s.take_flag("open"));
  QEL_DEFS_TAKE(closed, s.take_flag("closed"));
  // Both flags are passed on as given; false and false is a valid result and leads to the mode
  // question.
  return SubnetCreate{std::move(name), open, closed};
}

// No name is filled in here: an empty optional passes on the fact that none was typed.
Result read_show_code(Matches& s) { return SubnetShowCode{s.take_opt_text("name")}; }

// Name and code may each be missing, since the verb can prompt for them; their absence is kept
// rather than turned into empty text.
Result read_join(Matches& s) {
  auto name = s.take_opt_text("name");
  auto code = s.take_opt_text("code");
  QEL_DEFS_TAKE(verbose, s.take_flag("verbose"));
  return SubnetJoin{std::move(name), std::move(code), verbose};
}

// take_text matches the `.required()` on this argument, where optional ones use take_opt_text.
// Changing one side means changing the other.
Result read_leave(Matches& s) {
  QEL_DEFS_TAKE(name, s.take_text("name"));
  return SubnetLeave{std::move(name)};
}

Result read_prune(Matches& s) {
  QEL_DEFS_TAKE(node, s.take_text("node"));
  return SubnetPrune{std::move(node)};
}

// All targets land in one vector in a single take. There is no check for an empty list here; the
// argument is declared required instead.
Result read_revoke(Matches& s) {
  auto nodes = s.take_texts("nodes");
  QEL_DEFS_TAKE(force_rotate_seed, s.take_flag("force_rotate_seed"));
  return SubnetRevoke{std::move(nodes), force_rotate_seed};
}

// Same shape as read_attach, but the result type differs, and that type alone later selects the
// verb.
Result read_detach(Matches& s) {
  QEL_DEFS_TAKE(name, s.take_text("name"));
  QEL_DEFS_TAKE(save, s.take_flag("save"));
  return SubnetDetach{std::move(name), save};
}

Result read_attach(Matches& s) {
  QEL_DEFS_TAKE(name, s.take_text("name"));
  QEL_DEFS_TAKE(save, s.take_flag("save"));
  return SubnetAttach{std::move(name), save};
}

// A missing body is not an error at this point: the empty optional is what tells the verb to read
// stdin.
Result read_notify(Matches& s) {
  auto body = s.take_opt_text("body");
  auto target = s.take_opt_text("target");
  auto from = s.take_opt_text("from");
  return SubnetNotify{std::move(body), std::move(target), std::move(from)};
}

// In the order of the record's alternatives.
constexpr std::array<defs_reading::SubReader<SubnetCommand>, 10> readers = {{
    {"status", read_status},
    {"create", read_create},
    {"show-code", read_show_code},
    {"join", read_join},
    {"leave", read_leave},
    {"prune", read_prune},
    {"revoke", read_revoke},
    {"detach", read_detach},
    {"attach", read_attach},
    {"notify", read_notify},
}};
// Catches a verb added to only one of the two lists. It compares counts, not order, so two swapped
// rows would compile and give commands the wrong name.
static_assert(readers.size() == std::variant_size_v<SubnetCommand>);

}  // namespace

// The result holds the alternative made by the reader of the chosen verb, or a ParseError.
Result parse_subnet_command(Matches& m) {
  return defs_reading::read_group<SubnetCommand>(m, readers);
}

// Checks against the same table that does the reading, so a name accepted here also has a reader.
bool subnet_has_subcommand(std::string_view name) {
  return defs_reading::names_one_of<SubnetCommand>(readers, name);
}

// The variant index is the row number: a SubnetAttach has index 8, and row 8 is "attach". The
// variant must hold a value, as a valueless one has no valid index.
std::string command_path(const SubnetCommand& c) { return std::string(readers[c.index()].name); }

}  // namespace qel::cli

namespace qel::cli::defs {

using argparse::Arg;
using argparse::CmdDef;

// Builds each verb as a local CmdDef and attaches them all at the end. For create, detach and
// attach the help texts also appear in the verb's own form, so a change in wording belongs in both
// places.
void define_subnet(CmdDef& subnet) {
  CmdDef status;
  status.name = "status";
  status.help = "Show subnet membership: name, paired nodes, endpoints";
  status.long_help =
      "Show subnet membership: name, paired nodes, endpoints.\n\n"
      "Never prints seeds, epochs, or pairing codes. Bare `qel subnet` is the same view.";
  // The ids "name" and "nodes" are the strings read_status takes; renaming one here means renaming
  // it there.
  status.args = {
      Arg::pos("name", 1).help("Limit to one subnet (all member subnets otherwise)"),
      Arg::flag("nodes").help("Per-node rows: label, online/offline, [online endpoints/total]"),
  };

  CmdDef create;
  create.name = "create";
  create.help = "Mint a fresh subnet and print its joining material";
  create.long_help =
      "Mint a fresh subnet and print its joining material.\n\n"
      "This node becomes the sole seed-holder. Mints BOTH subnet keys — the member key (current 6-digit code, "
      "`otpauth://` URI, terminal QR) and the admin key, whose provisioning material is shown HERE AND NOWHERE ELSE, "
      "EVER: scan it now or the subnet has no admin authority. Also states the subnet's control-surface mode — asked "
      "with no preselection unless `--open`/`--closed` says it outright. Gated behind OS elevation (the seed-reveal "
      "path).";
  // The conflict stands on `open` alone and rules out the pair in either order. Neither flag is
  // required, because the mode can also be typed at a prompt.
  create.args = {
      Arg::pos("name", 1).required().help("The new subnet's name"),
      Arg::flag("open")
          .conflicts({"closed"})
          .help("Unlisted subjects are ALLOWED on every control surface (today's fleet posture). Skips the mode "
                "question — for scripted creation"),
      Arg::flag("closed").help(
          "Unlisted subjects are BLOCKED unless an explicit rule allows. Skips the mode question — for scripted "
          "creation"),
  };

  CmdDef show_code;
  // The hyphenated spelling is what the user types, and it has to equal the row in the readers
  // table.
  show_code.name = "show-code";
  show_code.help = "Show a subnet's current 6-digit pairing code (+ URI and QR)";
  show_code.long_help =
      "Show a subnet's current 6-digit pairing code (+ URI and QR).\n\n"
      "The re-provisioning surface: prints the same joining material as `create` — current code, `otpauth://` URI, "
      "terminal QR, expiry. Gated behind OS elevation (or read the code from your authenticator app). With no name "
      "the node's sole subnet is used; if it holds several, the name is required (never guessed).";
  // Left optional because whether a name is needed depends on how many subnets the node holds,
  // which argument parsing can't know.
  show_code.args = {
      Arg::pos("name", 1).help("Which subnet's code to show. Required only when the node holds several"),
  };

  CmdDef join;
  join.name = "join";
  join.help = "Pair this machine into an existing subnet (guided)";
  join.long_help =
      "Pair this machine into an existing subnet (guided).\n\n"
      "Finds a member machine over LAN + relay rendezvous and runs the code-authenticated pairing ceremony against "
      "it. Prompts for the name and code when omitted (interactive terminals). Gated behind OS elevation — joining "
      "enrolls this whole machine.";
  // `code` is an option with a value, so it can be given without a name. Both may be left out, and
  // read_join passes that on.
  join.args = {
      Arg::pos("name", 1).help("The subnet to join (as named on the member machine)"),
      Arg::opt("code").help(
          "The current 6-digit code (`qel subnet show-code` on a member machine, or your authenticator app)"),
      Arg::flag("verbose").help(
          "Print a detailed discovery trace (rendezvous attempts, elapsed vs deadline, the last concrete error) when "
          "the search struggles or fails — for diagnosing a join that can't find a member"),
  };

  CmdDef leave;
  leave.name = "leave";
  leave.help = "Exit a subnet: drop its membership and trust material from this node";
  leave.long_help =
      "Exit a subnet: drop its membership and trust material from this node.\n\n"
      "Removes the subnet's seed, its trust rows, its serve-state, and its registry snapshot here. Gated behind OS "
      "elevation (membership exit destroys trust material). The remaining members still hold the old seed — rotate "
      "it there if this machine should not rejoin.";
  // Required, unlike in show-code: leaving destroys trust material, so the subnet has to be named
  // outright.
  leave.args = {
      Arg::pos("name", 1).required().help("The held subnet to leave"),
  };

  CmdDef prune;
  prune.name = "prune";
  prune.help = "Remove a dead node identity's trust rows (and registry rows)";
  prune.long_help =
      "Remove a dead node identity's trust rows (and registry rows).\n\n"
      "The cleanup verb for a machine that re-paired under a new identity or is gone for good: its stale trust rows "
      "cost a dial every pump tick. Takes a full pubkey hex, an unambiguous prefix, or a node label. Gated behind OS "
      "elevation (trust mutation).";
  prune.args = {
      Arg::pos("node", 1).required().help("The dead identity: pubkey hex, unambiguous prefix, or label"),
  };

  CmdDef revoke;
  revoke.name = "revoke";
  revoke.help = "Revoke node(s) fleet-wide and rotate the subnet seed";
  revoke.long_help =
      "Revoke node(s) fleet-wide and rotate the subnet seed.\n\n"
      "The real revocation (vs `prune`'s local cleanup): writes a PROPAGATING roster tombstone now — so every member "
      "drops the node within a roster round — then schedules one seed rotation at the close of a coalescing window "
      "(default 1h); further revokes in the window join the same rotation (one epoch bump). Benign offliners "
      "auto-heal across the rotation (re-seed grace); the revoked node is locked out and must re-pair. Each target "
      "is a pubkey hex, an unambiguous prefix, or a label. Gated behind OS elevation.";
  // `.multi()` lets one position take several values, so `revoke a b c` yields a single vector of
  // three; `.required()` asks for at least one.
  revoke.args = {
      Arg::pos("nodes", 1)
          .multi()
          .required()
          .help("The identities to revoke: pubkey hex, unambiguous prefix, or label"),
      Arg::flag("force_rotate_seed")
          .help("Rotate the seed immediately instead of at the window's close — the compromised-node path (a benign "
                "offliner may then fall behind and must re-pair rather than re-seed)"),
  };

  CmdDef detach;
  detach.name = "detach";
  detach.help = "Stop serving a held subnet (the daemon keeps running)";
  detach.long_help =
      "Stop serving a held subnet (the daemon keeps running).\n\n"
      "The membership (seed) stays on disk, but this node neither advertises into nor connects to the subnet — "
      "pairing responder, rendezvous meet, and registry gossip all skip it. Takes effect within one pump cadence; "
      "`qel subnet attach` reverses it.";
  // Without `save` only the live mark changes; with it the name also goes into the daemon config's
  // list of detached subnets.
  detach.args = {
      Arg::pos("name", 1).required().help("The held subnet to stop serving"),
      Arg::flag("save").help("Also persist as the startup default (survives daemon restarts)"),
  };

  CmdDef attach;
  attach.name = "attach";
  attach.help = "Resume serving a detached subnet";
  attach.long_help =
      "Resume serving a detached subnet.\n\n"
      "Advertising + connecting restart within one pump cadence.";
  // Mirrors the arguments of detach, as both verbs end in the same function with the direction
  // reversed.
  attach.args = {
      Arg::pos("name", 1).required().help("The held subnet to serve again"),
      Arg::flag("save").help("Also persist as the startup default (survives daemon restarts)"),
  };

  CmdDef notify;
  notify.name = "notify";
  notify.help = "Issue a subnet-wide user notification";
  notify.long_help =
      "Issue a subnet-wide user notification.\n\n"
      "Produced into the replicated notification spool and first-fired at the user's most-recently-active endpoint "
      "in that subnet. Body from the trailing arg, or stdin when omitted. Targets the calling endpoint's ANCHOR "
      "subnet unless `--target` names another (M8 decision 25: no resolvable anchor + no `--target` = refuse).";
  // Nothing is required here, because each value has a fallback: stdin for the body, the anchor
  // subnet for the target and the session for the issuer.
  notify.args = {
      Arg::pos("body", 1).help("Notification body (read from stdin when omitted)"),
      Arg::opt("target").help("Target subnet (defaults to the calling endpoint's anchor subnet)"),
      Arg::opt("from").help("Issuer endpoint id (auto-detected from session if omitted)"),
  };

  // Replaces whatever `subs` held before. The locals are moved from, so each must be complete by
  // this point. The order is the same as in the readers table and the variant.
  subnet.subs = {std::move(status), std::move(create), std::move(show_code), std::move(join),   std::move(leave),
                 std::move(prune),  std::move(revoke), std::move(detach),    std::move(attach), std::move(notify)};
}

}  // namespace qel::cli::defs
