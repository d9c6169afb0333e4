// `qel subnet`: its ten subcommands and their record, `SubnetCommand`, each verb in
// its own file.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "cli/args/argparse.hpp"
#include "cli/core/verb_table.hpp"
#include "platform/result.hpp"

namespace qel::cli {

// Plain data, like the records below: fields are filled by position in the readers, so reordering
// them changes what the readers store. The defaulted comparison checks every field.
struct SubnetStatus {
  std::optional<std::string> name;
  bool nodes = false;
  bool operator==(const SubnetStatus&) const = default;
};
// Both flags false means no mode was stated. Nothing in the type stops both being true; the
// argument conflict does that.
struct SubnetCreate {
  std::string name;
  bool open = false;
  bool closed = false;
  bool operator==(const SubnetCreate&) const = default;
};
// An empty name means none was typed, which is different from an empty string.
struct SubnetShowCode {
  std::optional<std::string> name;
  bool operator==(const SubnetShowCode&) const = default;
};
struct SubnetJoin {
  std::optional<std::string> name;
  // Kept as text, so leading zeros survive: "012345" stays six characters.
  std::optional<std::string> code;
  bool verbose = false;
  bool operator==(const SubnetJoin&) const = default;
};
struct SubnetLeave {
  std::string name;
  bool operator==(const SubnetLeave&) const = default;
};
struct SubnetPrune {
  std::string node;
  bool operator==(const SubnetPrune&) const = default;
};
// Comparison follows the order of the targets: {a, b} and {b, a} are not equal.
struct SubnetRevoke {
  std::vector<std::string> nodes;
  bool force_rotate_seed = false;
  bool operator==(const SubnetRevoke&) const = default;
};
struct SubnetDetach {
  std::string name;
  bool save = false;
  bool operator==(const SubnetDetach&) const = default;
};
// Has the same fields as SubnetDetach but is a type of its own, so the variant and the overloads
// below can tell the two verbs apart.
struct SubnetAttach {
  std::string name;
  bool save = false;
  bool operator==(const SubnetAttach&) const = default;
};
struct SubnetNotify {
  // Empty means the body comes from stdin, while empty text that was typed stays a value.
  std::optional<std::string> body;
  std::optional<std::string> target;
  std::optional<std::string> from;
  bool operator==(const SubnetNotify&) const = default;
};

// One alternative per subcommand, in help-listing order.
using SubnetCommand = std::variant<SubnetStatus, SubnetCreate, SubnetShowCode, SubnetJoin, SubnetLeave,
                                   SubnetPrune, SubnetRevoke, SubnetDetach, SubnetAttach, SubnetNotify>;

// The verbs, one file each (status.cpp, create.cpp, ...).
const argparse::Form<SubnetStatus>& verb_form(std::type_identity<SubnetStatus>);
// A verb's form is found by overload on its record type. A new verb therefore needs a record, a
// variant entry, a form, a run function and a row in the readers table.
const argparse::Form<SubnetCreate>& verb_form(std::type_identity<SubnetCreate>);
const argparse::Form<SubnetShowCode>& verb_form(std::type_identity<SubnetShowCode>);
const argparse::Form<SubnetJoin>& verb_form(std::type_identity<SubnetJoin>);
const argparse::Form<SubnetLeave>& verb_form(std::type_identity<SubnetLeave>);
const argparse::Form<SubnetPrune>& verb_form(std::type_identity<SubnetPrune>);
const argparse::Form<SubnetRevoke>& verb_form(std::type_identity<SubnetRevoke>);
const argparse::Form<SubnetDetach>& verb_form(std::type_identity<SubnetDetach>);
const argparse::Form<SubnetAttach>& verb_form(std::type_identity<SubnetAttach>);
const argparse::Form<SubnetNotify>& verb_form(std::type_identity<SubnetNotify>);
// Returns the exit code of the command. The overload is picked by the record type, matching the
// form for the same type.
int verb_run(const SubnetStatus& c, const Invocation& inv);
int verb_run(const SubnetCreate& c, const Invocation& inv);
int verb_run(const SubnetShowCode& c, const Invocation& inv);
int verb_run(const SubnetJoin& c, const Invocation& inv);
int verb_run(const SubnetLeave& c, const Invocation& inv);
int verb_run(const SubnetPrune& c, const Invocation& inv);
int verb_run(const SubnetRevoke& c, const Invocation& inv);
int verb_run(const SubnetDetach& c, const Invocation& inv);
int verb_run(const SubnetAttach& c, const Invocation& inv);
int verb_run(const SubnetNotify& c, const Invocation& inv);

// Takes the chosen subcommand out of the matches of `subnet`.
qel::Result<SubnetCommand, argparse::ParseError> parse_subnet_command(argparse::Matches& m);
// Answers from the table that parse_subnet_command reads with, so the two agree on which names
// exist.
bool subnet_has_subcommand(std::string_view name);
// The subcommand's name, as typed on the command line.
std::string command_path(const SubnetCommand& c);

// Fills in the subcommands of an existing definition; any it already had are replaced.
void define_subnet(argparse::CmdDef& subnet);

}  // namespace qel::cli
