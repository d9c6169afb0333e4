/*
 * Connects the command groups to their parsers: most calls pass straight through to a group's own
 * parse function, while docs is matched here. The name tests only answer whether a word is a
 * subcommand and parse nothing.
 */
#include "cli/core/group_records.hpp"

#include <algorithm>
#include <array>

#include "platform/result.hpp"


namespace qel::cli {

namespace {

using argparse::Matches;
using argparse::ParseError;

template <std::size_t N>
bool named_in(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// These lists are separate from the parsers, so a subcommand added to a group is not recognised by
// its name test until it is listed here too. The knock test has no list and asks names_verb
// instead.
constexpr std::array<std::string_view, 3> update_names = {"apply", "fetch", "adapters"};
constexpr std::array<std::string_view, 7> node_names = {"run", "start", "stop", "status", "access", "refresh", "brain"};

}  // namespace

qel::Result<ShellCommand, ParseError> parse_shell_command(Matches& m) { return parse_shell_action(m); }
qel::Result<NotifCommand, ParseError> parse_notif_command(Matches& m) { return parse_notif_action(m); }
qel::Result<UpdateCommand, ParseError> parse_update_command(Matches& m) { return parse_update_action(m); }
qel::Result<NodeCommand, ParseError> parse_node_command(Matches& m) { return parse_node_action(m); }
qel::Result<KnockCommand, ParseError> parse_knock_command(Matches& m) { return parse_knock_action(m); }

qel::Result<DocsUrl, ParseError> parse_docs_command(Matches& m) {
  // The subcommand is looked at first and taken out of the matches only once its name is accepted:
  // no word gives missing_subcommand, a word such as "foo" gives invalid_subcommand, and both
  // leave `m` as it was.
  const Matches* sub = m.subcommand();
  if (!sub) return std::unexpected(ParseError::missing_subcommand());
  if (sub->name() != "url") return std::unexpected(ParseError::invalid_subcommand(sub->name()));
  m.take_subcommand();
  return DocsUrl{};
}

bool update_has_subcommand(std::string_view name) { return named_in(update_names, name); }
bool node_has_subcommand(std::string_view name) { return named_in(node_names, name); }
bool knock_has_subcommand(std::string_view name) { return names_verb<KnockAction>(name); }

}  // namespace qel::cli
