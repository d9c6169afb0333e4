// `qel serve`: add, rm, list, lan and the hidden lan-firewall, and their record,
// `ServeCommand`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/args/argparse.hpp"

namespace qel::cli {

struct ServeAdd {
  std::filesystem::path path;
  std::optional<std::string> as_name;  // --as
  bool operator==(const ServeAdd&) const = default;
};
struct ServeRm {
  std::string name_or_id;
  bool operator==(const ServeRm&) const = default;
};
struct ServeList {
  bool operator==(const ServeList&) const = default;
};
// `stop` asks the listener to stop; else `bootstrap` to start it (on `port` when
// given); with neither, for its state.
struct ServeLan {
  bool bootstrap = false;
  bool stop = false;
  std::optional<std::uint16_t> port;
  bool operator==(const ServeLan&) const = default;
};
struct ServeLanFirewall {
  std::string broker;
  bool operator==(const ServeLanFirewall&) const = default;
};
using ServeCommand = std::variant<ServeAdd, ServeRm, ServeList, ServeLan, ServeLanFirewall>;

// Takes the chosen subcommand out of the matches of `serve`.
std::expected<ServeCommand, argparse::ParseError> parse_serve_command(argparse::Matches& serve);
// The subcommand's name.
std::string command_path(const ServeCommand& c);

}  // namespace qel::cli

namespace qel::cli::defs {

argparse::CmdDef& serve_args(argparse::CmdDef& serve);
void define_serve(argparse::CmdDef& serve);

}  // namespace qel::cli::defs
