// The parsed command line: `Cli` with the global switch and the optional top-level
// command, one field set per top-level command, taken out of the matches by argument
// id (commands_from_matches).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/args/argparse.hpp"
#include "cli/args/duration.hpp"
#include "cli/core/group_records.hpp"

namespace qel::cli {

struct Send {
  std::string target;
  std::optional<std::string> from;
  bool idle_only = false;
  bool active_only = false;
  bool ephemeral = false;
  bool prefer_native = false;
  bool force_native = false;
  std::optional<std::string> json_payload;
  bool seal = false;
  std::optional<std::string> subnet;
  bool user_msg = false;
  std::vector<std::filesystem::path> attachment;
  std::optional<std::string> ttl;
  std::optional<std::string> reply_to;
};

struct Ring {
  std::string target;
  std::optional<std::string> from;
  DurationValue timeout;
};

struct SealMint {
  std::optional<std::string> minter;
  std::optional<std::string> subnet;
  bool from_shortform = false;
};
struct SealEnrollAuthenticator {
  std::optional<std::string> endpoint;
  std::optional<std::string> subnet;
};
using SealAction = std::variant<SealMint, SealEnrollAuthenticator>;
struct Seal {
  SealAction action;
};

struct Ready {
  std::string id;
  bool once = false;
  std::optional<std::string> subnet;
};

struct Whoami {};

struct Subnet {
  std::optional<SubnetCommand> command;
};

struct HowTo {
  std::optional<std::string> topic;
};

struct Endpoint {
  std::optional<EndpointCommand> command;
};

struct Rc {
  std::string id;
  bool view = false;
  bool take = false;
  std::optional<std::string> code;
};

struct Go {
  std::string id;
};

struct GrantAdd {
  std::string capability;
  std::string agent;
  std::optional<std::string> qualifier;
};
struct GrantRevoke {
  std::string capability;
  std::string agent;
  std::optional<std::string> qualifier;
};
struct GrantList {
  std::optional<std::string> agent;
};
using GrantAction = std::variant<GrantAdd, GrantRevoke, GrantList>;
struct Grant {
  GrantAction action;
};

struct Adapter {
  AdapterCommand command;
};

struct Shell {
  ShellCommand command;
};

struct Notif {
  NotifCommand command;
};

struct Update {
  std::optional<UpdateCommand> command;
  bool core_only = false;
  bool restart = false;
};

struct Docs {
  std::optional<DocsUrl> command;
};

struct Serve {
  ServeCommand command;
};

struct Msg {
  MsgCommand command;
};

struct Fetch {
  std::string url;
  std::optional<std::filesystem::path> dest;
  bool force = false;
};

struct Install {
  std::optional<std::filesystem::path> dir;
  bool no_path = false;
  std::optional<std::string> expect_sha256;
  std::optional<std::filesystem::path> release_json;
};

struct Api {
  ApiArgs args;
};

struct Node {
  std::optional<NodeCommand> command;
};

struct Knock {
  std::optional<KnockCommand> command;
  std::optional<std::string> target;
  std::optional<std::string> surfaces;
  std::optional<std::string> for_endpoint;
  bool send_only = false;
  bool send_receive = false;
};

struct Qel {};

struct SpoolAudit {
  std::string id;
  bool json = false;
};

// One variant per top-level command, in declaration order.
using Commands = std::variant<Send, Ring, Seal, Ready, Whoami, Subnet, HowTo, Endpoint, Rc, Go, Grant, Adapter, Shell,
                              Notif, Update, Docs, Serve, Msg, Fetch, Install, Api, Node, Knock, Qel, SpoolAudit>;

struct Cli {
  bool json = false;
  std::optional<Commands> command;
};

// Takes the field set of the top-level command whose matches are given (the matches
// of that command, not of the root).
std::expected<Commands, argparse::ParseError> commands_from_matches(argparse::Matches& m);

// Reads the root: the global switch, and the command when one of the 25 top-level
// names was matched.
std::expected<Cli, argparse::ParseError> cli_from_matches(argparse::Matches& root);

}  // namespace qel::cli
