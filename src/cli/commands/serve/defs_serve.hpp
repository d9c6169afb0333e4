// `qel serve`: add, rm, list, lan and the hidden lan-firewall, and their record,
// `ServeCommand`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "cli/args/argparse.hpp"
#include "cli/core/verb_table.hpp"
#include "platform/result.hpp"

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

// The verbs, one file each (add.cpp, rm.cpp, list.cpp, lan.cpp, lan_firewall.cpp).
const argparse::Form<ServeAdd>& verb_form(std::type_identity<ServeAdd>);
const argparse::Form<ServeRm>& verb_form(std::type_identity<ServeRm>);
const argparse::Form<ServeList>& verb_form(std::type_identity<ServeList>);
const argparse::Form<ServeLan>& verb_form(std::type_identity<ServeLan>);
const argparse::Form<ServeLanFirewall>& verb_form(std::type_identity<ServeLanFirewall>);
int verb_run(const ServeAdd& c, const Invocation& inv);
int verb_run(const ServeRm& c, const Invocation& inv);
int verb_run(const ServeList& c, const Invocation& inv);
int verb_run(const ServeLan& c, const Invocation& inv);
int verb_run(const ServeLanFirewall& c, const Invocation& inv);

// Takes the chosen subcommand out of the matches of `serve`.
qel::Result<ServeCommand, argparse::ParseError> parse_serve_command(argparse::Matches& serve);
// The subcommand's name.
std::string command_path(const ServeCommand& c);

argparse::CmdDef& serve_args(argparse::CmdDef& serve);
void define_serve(argparse::CmdDef& serve);

}  // namespace qel::cli
