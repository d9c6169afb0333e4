#include "cli/commands/shell/defs_shell.hpp"

#include <array>

#include "cli/core/defs_reading.hpp"

namespace qel::cli {

using argparse::Matches;
using argparse::ParseError;
using defs_reading::SubReader;

namespace {

std::expected<ShellAction, ParseError> read_spawn(Matches& m) {
  QEL_DEFS_TAKE(adapter, m.take_text("adapter"));
  return ShellSpawn{std::move(adapter), m.take_opt_text("alias"), m.take_opt_text("owner")};
}

std::expected<ShellAction, ParseError> read_list(Matches& m) { return ShellList{m.take_opt_text("owner")}; }

std::expected<ShellAction, ParseError> read_teardown(Matches& m) {
  QEL_DEFS_TAKE(shell_ref, m.take_text("shell_ref"));
  return ShellTeardown{std::move(shell_ref), m.take_opt_text("owner")};
}

std::expected<ShellAction, ParseError> read_rename(Matches& m) {
  QEL_DEFS_TAKE(shell_ref, m.take_text("shell_ref"));
  QEL_DEFS_TAKE(alias, m.take_text("alias"));
  return ShellRename{std::move(shell_ref), std::move(alias), m.take_opt_text("owner")};
}

std::expected<ShellAction, ParseError> read_cmd(Matches& m) {
  QEL_DEFS_TAKE(shell_ref, m.take_text("shell_ref"));
  auto op = m.take_texts("op");
  return ShellCmd{std::move(shell_ref), std::move(op), m.take_opt_text("owner")};
}

std::expected<ShellAction, ParseError> read_drive(Matches& m) {
  QEL_DEFS_TAKE(shell_ref, m.take_text("shell_ref"));
  QEL_DEFS_TAKE(drive_type, m.take_text("drive_type"));
  QEL_DEFS_TAKE(payload, m.take_text("payload"));
  return ShellDrive{std::move(shell_ref), std::move(drive_type), std::move(payload), m.take_opt_text("owner")};
}

std::expected<ShellAction, ParseError> read_tunnel(Matches& m) {
  QEL_DEFS_TAKE(shell_ref, m.take_text("shell_ref"));
  QEL_DEFS_TAKE(direction, m.take_text("direction"));
  return ShellTunnel{std::move(shell_ref), std::move(direction), m.take_opt_text("owner")};
}

std::expected<ShellAction, ParseError> read_send(Matches& m) {
  ShellSend s;
  QEL_DEFS_TAKE(shell_ref, m.take_text("shell_ref"));
  s.shell_ref = std::move(shell_ref);
  s.text = m.take_opt_text("text");
  s.file = m.take_opt_path("file");
  s.owner = m.take_opt_text("owner");
  return s;
}

std::expected<ShellAction, ParseError> read_relink(Matches& m) {
  ShellRelink r;
  QEL_DEFS_TAKE(shell_ref, m.take_text("shell_ref"));
  r.shell_ref = std::move(shell_ref);
  r.owner = m.take_opt_text("owner");
  QEL_DEFS_TAKE(force, m.take_flag("force"));
  r.force = force;
  return r;
}

// In the order of the record's variants.
constexpr std::array<SubReader<ShellAction>, 9> shell_readers = {{
    {"spawn", read_spawn},
    {"list", read_list},
    {"teardown", read_teardown},
    {"rename", read_rename},
    {"cmd", read_cmd},
    {"drive", read_drive},
    {"tunnel", read_tunnel},
    {"send", read_send},
    {"relink", read_relink},
}};
static_assert(shell_readers.size() == std::variant_size_v<ShellAction>);

}  // namespace

std::expected<ShellAction, ParseError> parse_shell_action(Matches& shell) {
  return defs_reading::read_group<ShellAction>(shell, shell_readers);
}

std::string command_path(const ShellAction& action) { return std::string(shell_readers[action.index()].name); }

}  // namespace qel::cli

namespace qel::cli::defs {

using argparse::Arg;
using argparse::ArgDef;
using argparse::CmdDef;

namespace {

CmdDef command(std::string name, std::string help) {
  CmdDef c;
  c.name = std::move(name);
  c.help = std::move(help);
  return c;
}

ArgDef shell_ref(std::string help) { return Arg::pos("shell_ref", 1).required().help(std::move(help)); }

// Every subcommand but spawn leaves --owner without a help text.
ArgDef owner() { return Arg::opt("owner"); }

}  // namespace

void define_shell(CmdDef& shell) {
  CmdDef spawn = command(
      "spawn",
      "Mint a NEW shell instance of a registered `kind=\"shell\"` adapter: canonical id `<adapter>-<n>` (smallest "
      "free n; teardown frees slots), starting offline (the launch + bind handshake brings it online)");
  spawn.args = {
      Arg::pos("adapter", 1).required().help("The providing shell adapter (must be registered + active)"),
      Arg::opt("alias").help(
          "Optional owner-unique friendly label (interchangeable with the canonical id for addressing; never obscures "
          "the adapter)"),
      Arg::opt("owner").help("Owning endpoint id (auto-detected from session if omitted)"),
  };

  CmdDef list = command("list", "List this owner's instances: canonical id, alias, adapter, status");
  list.args = {owner()};

  CmdDef teardown = command("teardown", "Destroy an instance (perch removed; mint slot + alias freed)");
  teardown.args = {shell_ref("Canonical id or alias"), owner()};

  CmdDef rename = command("rename", "Set/replace an instance's alias (owner-unique)");
  rename.args = {
      shell_ref("Canonical id or current alias"),
      Arg::pos("alias", 2).required().help("The new alias"),
      owner(),
  };

  CmdDef cmd = command(
      "cmd",
      "Drive the shell with a typed capability command (the durable command channel): the op + positional args are "
      "vocabulary-checked against the manifest's `[shell.capabilities]`, spooled on the shell perch, and drained by "
      "the manifest's `command_receipt` mode (relay / stdin)");
  // The op takes the rest of the line, dashed words included, so --owner goes before it.
  cmd.args = {
      shell_ref("Canonical id or alias"),
      Arg::pos("op", 2).rest().help("The capability op + args (vocabulary-checked against the manifest)"),
      owner(),
  };

  CmdDef drive = command(
      "drive",
      "Drive the shell with a typed, EPHEMERAL control payload: the owner→shell mirror of sensory. The drive-type is "
      "vocabulary-checked against `[shell.drive]`, held in a single latest-wins in-memory slot on the daemon, and "
      "drained by the shell's `api drive-poll --link`. NEVER spooled — an offline shell drops the payload with a "
      "diagnostic (control is live-or-drop, never replayed)");
  drive.args = {
      shell_ref("Canonical id or alias"),
      Arg::opt("drive_type")
          .long_name("type")
          .required()
          .help("The drive payload type (vocabulary-checked against `[shell.drive]`)"),
      Arg::pos("payload", 2)
          .required()
          .help("The opaque control payload (descriptive text / encoded blob reference)"),
      owner(),
  };

  CmdDef tunnel = command(
      "tunnel",
      "Use the shell's opaque byte TUNNEL: a held, reliable-ordered QUIC stream the channel taxonomy never "
      "reinterprets (first consumer: USB/IP URB traffic). `send` pipes raw stdin bytes into the tunnel; `recv` drains "
      "buffered bytes to stdout. The shell opts in via `[shell.tunnel]`; the tunnel lives for the link (a link-break "
      "closes it). Poll-drained at the surface");
  tunnel.args = {
      shell_ref("Canonical id or alias"),
      Arg::pos("direction", 2).required().help("`send` (raw stdin → tunnel) or `recv` (tunnel → raw stdout)"),
      owner(),
  };

  CmdDef send = command(
      "send",
      "Send a text and/or file payload down the durable 2-way text+file channel (agent→shell; the shell answers via "
      "ordinary `qel send`). File transfers are progress-queryable by xfer id");
  send.args = {
      shell_ref("Canonical id or alias"),
      Arg::pos("text", 2).help("The text payload"),
      Arg::opt("file").parser(argparse::path_parser).help("A file to transfer to the shell"),
      owner(),
  };

  CmdDef relink = command(
      "relink",
      "Bring an existing offline (persistent) instance back online: re-spawns the binary with a fresh link token; the "
      "perch onlines at its bind. A RUNNING instance refuses — `--force` stops it first, then relinks");
  relink.args = {
      shell_ref("Canonical id or alias"),
      owner(),
      Arg::flag("force").help(
          "Relink an instance whose binary is STILL RUNNING: stop it first (the ordinary link-break close — "
          "pre-close instruction, termination window, authenticated kill), then re-spawn and link. Without it, a "
          "running instance refuses (relink is the online switch). Refused on `ephemeral` instances, whose close IS a "
          "teardown, and refused if the binary cannot be proven stopped — never launches a second one"),
  };

  shell.subs = {std::move(spawn), std::move(list),   std::move(teardown), std::move(rename), std::move(cmd),
                std::move(drive), std::move(tunnel), std::move(send),     std::move(relink)};
}

}  // namespace qel::cli::defs
