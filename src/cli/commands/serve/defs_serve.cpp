#include "cli/commands/serve/defs_serve.hpp"

#include <array>

#include "cli/core/defs_reading.hpp"

namespace qel::cli {

using argparse::Matches;
using argparse::ParseError;

namespace {

using Result = std::expected<ServeCommand, ParseError>;

Result read_add(Matches& s) {
  QEL_DEFS_TAKE(path, s.take_path("path"));
  return ServeAdd{std::move(path), s.take_opt_text("as_name")};
}

Result read_rm(Matches& s) {
  QEL_DEFS_TAKE(name_or_id, s.take_text("name_or_id"));
  return ServeRm{std::move(name_or_id)};
}

Result read_list(Matches&) { return ServeList{}; }

Result read_lan(Matches& s) {
  QEL_DEFS_TAKE(bootstrap, s.take_flag("bootstrap"));
  QEL_DEFS_TAKE(stop, s.take_flag("stop"));
  ServeLan r{bootstrap, stop, std::nullopt};
  // The parser bounds the value to 16 bits.
  if (auto port = s.take_opt_u64("port")) r.port = static_cast<std::uint16_t>(*port);
  return r;
}

Result read_lan_firewall(Matches& s) {
  QEL_DEFS_TAKE(broker, s.take_text("broker"));
  return ServeLanFirewall{std::move(broker)};
}

constexpr std::array<defs_reading::SubReader<ServeCommand>, 5> readers = {{
    {"add", read_add},
    {"rm", read_rm},
    {"list", read_list},
    {"lan", read_lan},
    {"lan-firewall", read_lan_firewall},
}};
static_assert(readers.size() == std::variant_size_v<ServeCommand>);

}  // namespace

Result parse_serve_command(Matches& serve) { return defs_reading::read_group<ServeCommand>(serve, readers); }

std::string command_path(const ServeCommand& c) { return std::string(readers[c.index()].name); }

}  // namespace qel::cli

namespace qel::cli::defs {

using argparse::Arg;
using argparse::CmdDef;
using argparse::SubMode;

CmdDef& serve_args(CmdDef& serve) {
  CmdDef add = argparse::cmd("add").about(
      "Serve a file or directory at its current path. Edits are visible; removing the source makes its "
      "URL answer not found");
  add.args = {
      Arg::pos("path", 1).required().parser(argparse::path_parser),
      Arg::opt("as_name")
          .long_name("as")
          .value_name("NAME")
          .help("Choose a served name; collisions receive a stable numbered suffix"),
  };

  CmdDef rm = argparse::cmd("rm").about("Stop serving an entry by name or id. Does not delete the source");
  rm.args = {Arg::pos("name_or_id", 1).required()};

  CmdDef list = argparse::cmd("list").about("List exposed paths and their URLs. Supports --json");

  CmdDef lan = argparse::cmd("lan").about(
      "Start or stop the LAN bootstrap listener — the opt-in, all-interfaces server that hands the qel "
      "binary to a machine that is not yet a node. It is NOT the docs server: it serves only "
      "`/bin/<triple>/qel[.exe]`, that file's `.release.json` sidecar, and `/install`, and the docs "
      "port stays loopback the whole time");
  lan.long_help = lan.help +
                  ".\n\nOFF BY DEFAULT and off again on every daemon restart. While it is up, ANYONE who can reach the "
                  "socket may pull the binary — the only gate is this command. It serves the artifacts of the APPLIED "
                  "SIGNED SET or it refuses to start by name.";
  lan.args = {
      Arg::flag("bootstrap").conflicts({"stop"}).help("Start the listener"),
      Arg::flag("stop").conflicts({"bootstrap"}).help("Stop the listener"),
      Arg::opt("port").parser(argparse::u16_parser).help("Bind an explicit port instead of config/env/5470"),
  };

  CmdDef lan_firewall;
  lan_firewall.name = "lan-firewall";
  lan_firewall.hidden = true;
  lan_firewall.help = "Privileged, fresh-state admission helper. Never starts a listener";
  lan_firewall.args = {Arg::opt("broker").required()};

  for (CmdDef* c : {&add, &rm, &list, &lan, &lan_firewall}) serve.subs.push_back(std::move(*c));
  return serve;
}

void define_serve(CmdDef& serve) {
  serve_args(serve);
  serve.sub_mode = SubMode::Required;
}

}  // namespace qel::cli::defs
