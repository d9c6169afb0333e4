// The parsed command line: `Cli` with the global switch and the optional top-level
// command, one field set per top-level command, read by the command's own bindings
// (commands_from_matches).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <string>
#include <variant>
#include <vector>

#include "cli/args/argparse.hpp"
#include "cli/args/duration.hpp"
#include "cli/core/group_records.hpp"
#include "cli/core/verb_table.hpp"
#include "platform/result.hpp"

namespace qel::cli {

// The command records are plain data with no behaviour. A flag that was not given stays false, and
// an optional left empty means the option was absent, which a handler can tell apart from an empty
// string. Commands without a verb_read overload below, such as this one, have no reader of their
// own and rely on the bindings in their form.
struct Send {
  std::string target;
  std::optional<std::string> from;
  // The two flags are stored independently, so the type can hold both; a rule between them has to
  // be kept by the form or the handler.
  bool idle_only = false;
  bool active_only = false;
  bool ephemeral = false;
  bool prefer_native = false;
  bool force_native = false;
  std::optional<std::string> json_payload;
  bool seal = false;
  std::optional<std::string> subnet;
  bool user_msg = false;
  // Empty when no attachment was given, so no optional is needed around the list.
  std::vector<std::filesystem::path> attachment;
  std::optional<std::string> ttl;
  std::optional<std::string> reply_to;
};

// The timeout has no absent state, unlike `Send::ttl`, which is optional and still text when the
// handler gets it.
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
// The action is not optional, and a default-constructed variant holds its first alternative. A
// fresh `Seal` therefore already looks like a `SealMint`, so a missing subcommand must surface as
// a parse error and cannot be recognised from this record.
struct Seal {
  SealAction action;
};

struct Ready {
  std::string id;
  bool once = false;
  std::optional<std::string> subnet;
};

// Has no fields: the type alone selects the handler when the variant is visited.
struct Whoami {};

// The subcommand is optional here, so the bare group word can be represented and reaches the
// handler with `command` empty.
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
// Has the same fields as `GrantAdd` but must stay a separate type: the type is what picks the
// overload of verb_run and verb_form.
struct GrantRevoke {
  std::string capability;
  std::string agent;
  std::optional<std::string> qualifier;
};
struct GrantList {
  std::optional<std::string> agent;
};
using GrantAction = std::variant<GrantAdd, GrantRevoke, GrantList>;
// As with `Seal`, a default-constructed value holds the first alternative, a `GrantAdd` with empty
// strings, so alternatives should not be reordered without thought.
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

// Either a subcommand or the two switches: the command tree marks `update` as the one command
// whose own arguments conflict with its subcommands. With `command` empty, the switches describe
// the bare update.
struct Update {
  std::optional<UpdateCommand> command;
  bool core_only = false;
  bool restart = false;
};

// The optional holds a single record instead of a variant because the group has one subcommand.
struct Docs {
  std::optional<DocsUrl> command;
};

struct Serve {
  ServeCommand command;
};

struct Msg {
  MsgCommand command;
};

// The top-level `fetch`, a different type from the `UpdateFetch` record behind `qel update fetch`.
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

// Wraps its arguments in a type of its own so that it can be an alternative of `Commands`.
struct Api {
  ApiArgs args;
};

struct Node {
  std::optional<NodeCommand> command;
};

// Carries both shapes of the command: a named subcommand in `command`, or the fields below it for
// a knock written without one.
struct Knock {
  std::optional<KnockCommand> command;
  std::optional<std::string> target;
  std::optional<std::string> surfaces;
  // Cannot be called `for`, which is a C++ keyword; the option itself is spelled `--for`.
  std::optional<std::string> for_endpoint;
  bool send_only = false;
  bool send_receive = false;
};

struct Qel {};

// Its `json` is separate from `Cli::json`, which handlers receive through `Invocation`.
struct SpoolAudit {
  std::string id;
  bool json = false;
};

// One variant per top-level command, in declaration order.
using Commands = std::variant<Send, Ring, Seal, Ready, Whoami, Subnet, HowTo, Endpoint, Rc, Go, Grant, Adapter, Shell,
                              Notif, Update, Docs, Serve, Msg, Fetch, Install, Api, Node, Knock, Qel, SpoolAudit>;

// Each command in its own file under commands/<group>/ (api/api_command.cpp for
// `api`): its definition with its bound arguments, its handler, and for a group its
// reader.
const argparse::Form<Send>& verb_form(std::type_identity<Send>);
// The std::type_identity argument is an empty tag that only selects the overload. The form is
// returned by reference, so the definition has to keep it alive, as update_fetch.cpp does with a
// static. build_cli_only finds a form by position: `ring` is at index 1 of kCommandNames and so
// picks alternative 1 of `Commands`, which is `Ring`. The name array and the variant must
// therefore keep the same order.
const argparse::Form<Ring>& verb_form(std::type_identity<Ring>);
const argparse::Form<Seal>& verb_form(std::type_identity<Seal>);
const argparse::Form<Ready>& verb_form(std::type_identity<Ready>);
const argparse::Form<Whoami>& verb_form(std::type_identity<Whoami>);
const argparse::Form<Subnet>& verb_form(std::type_identity<Subnet>);
const argparse::Form<HowTo>& verb_form(std::type_identity<HowTo>);
const argparse::Form<Endpoint>& verb_form(std::type_identity<Endpoint>);
const argparse::Form<Rc>& verb_form(std::type_identity<Rc>);
const argparse::Form<Go>& verb_form(std::type_identity<Go>);
const argparse::Form<Grant>& verb_form(std::type_identity<Grant>);
const argparse::Form<Adapter>& verb_form(std::type_identity<Adapter>);
const argparse::Form<Shell>& verb_form(std::type_identity<Shell>);
const argparse::Form<Notif>& verb_form(std::type_identity<Notif>);
const argparse::Form<Update>& verb_form(std::type_identity<Update>);
const argparse::Form<Docs>& verb_form(std::type_identity<Docs>);
const argparse::Form<Serve>& verb_form(std::type_identity<Serve>);
const argparse::Form<Msg>& verb_form(std::type_identity<Msg>);
const argparse::Form<Fetch>& verb_form(std::type_identity<Fetch>);
const argparse::Form<Install>& verb_form(std::type_identity<Install>);
const argparse::Form<Api>& verb_form(std::type_identity<Api>);
const argparse::Form<Node>& verb_form(std::type_identity<Node>);
const argparse::Form<Knock>& verb_form(std::type_identity<Knock>);
const argparse::Form<Qel>& verb_form(std::type_identity<Qel>);
const argparse::Form<SpoolAudit>& verb_form(std::type_identity<SpoolAudit>);
// Subcommands whose records are declared here have forms of their own, overloaded beside the
// top-level ones.
const argparse::Form<SealMint>& verb_form(std::type_identity<SealMint>);
const argparse::Form<SealEnrollAuthenticator>& verb_form(std::type_identity<SealEnrollAuthenticator>);
const argparse::Form<GrantAdd>& verb_form(std::type_identity<GrantAdd>);
const argparse::Form<GrantRevoke>& verb_form(std::type_identity<GrantRevoke>);
const argparse::Form<GrantList>& verb_form(std::type_identity<GrantList>);
// dispatch visits `Commands` with these overloads and returns their result as the exit code.
// Adding an alternative without a matching verb_run breaks the build instead of failing at run
// time.
int verb_run(const Send& c, const Invocation& inv);
int verb_run(const Ring& c, const Invocation& inv);
int verb_run(const Seal& c, const Invocation& inv);
int verb_run(const Ready& c, const Invocation& inv);
int verb_run(const Whoami& c, const Invocation& inv);
int verb_run(const Subnet& c, const Invocation& inv);
int verb_run(const HowTo& c, const Invocation& inv);
int verb_run(const Endpoint& c, const Invocation& inv);
int verb_run(const Rc& c, const Invocation& inv);
int verb_run(const Go& c, const Invocation& inv);
int verb_run(const Grant& c, const Invocation& inv);
int verb_run(const Adapter& c, const Invocation& inv);
int verb_run(const Shell& c, const Invocation& inv);
int verb_run(const Notif& c, const Invocation& inv);
int verb_run(const Update& c, const Invocation& inv);
int verb_run(const Docs& c, const Invocation& inv);
int verb_run(const Serve& c, const Invocation& inv);
int verb_run(const Msg& c, const Invocation& inv);
int verb_run(const Fetch& c, const Invocation& inv);
int verb_run(const Install& c, const Invocation& inv);
int verb_run(const Api& c, const Invocation& inv);
int verb_run(const Node& c, const Invocation& inv);
int verb_run(const Knock& c, const Invocation& inv);
int verb_run(const Qel& c, const Invocation& inv);
int verb_run(const SpoolAudit& c, const Invocation& inv);
// These take the alternatives of `SealAction` and `GrantAction`, so either variant can be visited
// in the same way as `Commands`.
int verb_run(const SealMint& c, const Invocation& inv);
int verb_run(const SealEnrollAuthenticator& c, const Invocation& inv);
int verb_run(const GrantAdd& c, const Invocation& inv);
int verb_run(const GrantRevoke& c, const Invocation& inv);
int verb_run(const GrantList& c, const Invocation& inv);
// Readers exist for the commands that need more than a flat set of bound fields, mostly groups
// with subcommands. The matches are passed as non-const because reading takes values out of them,
// so the same matches should not be read twice.
qel::Result<Seal, argparse::ParseError> verb_read(std::type_identity<Seal>, argparse::Matches& m);
qel::Result<Subnet, argparse::ParseError> verb_read(std::type_identity<Subnet>, argparse::Matches& m);
qel::Result<Endpoint, argparse::ParseError> verb_read(std::type_identity<Endpoint>, argparse::Matches& m);
qel::Result<Grant, argparse::ParseError> verb_read(std::type_identity<Grant>, argparse::Matches& m);
qel::Result<Adapter, argparse::ParseError> verb_read(std::type_identity<Adapter>, argparse::Matches& m);
qel::Result<Shell, argparse::ParseError> verb_read(std::type_identity<Shell>, argparse::Matches& m);
qel::Result<Notif, argparse::ParseError> verb_read(std::type_identity<Notif>, argparse::Matches& m);
qel::Result<Update, argparse::ParseError> verb_read(std::type_identity<Update>, argparse::Matches& m);
qel::Result<Docs, argparse::ParseError> verb_read(std::type_identity<Docs>, argparse::Matches& m);
qel::Result<Serve, argparse::ParseError> verb_read(std::type_identity<Serve>, argparse::Matches& m);
qel::Result<Msg, argparse::ParseError> verb_read(std::type_identity<Msg>, argparse::Matches& m);
qel::Result<Api, argparse::ParseError> verb_read(std::type_identity<Api>, argparse::Matches& m);
qel::Result<Node, argparse::ParseError> verb_read(std::type_identity<Node>, argparse::Matches& m);
qel::Result<Knock, argparse::ParseError> verb_read(std::type_identity<Knock>, argparse::Matches& m);

struct Cli {
  bool json = false;
  // Empty when no known command was matched; dispatch must not be called then.
  std::optional<Commands> command;
};

// Takes the field set of the top-level command whose matches are given (the matches
// of that command, not of the root).
qel::Result<Commands, argparse::ParseError> commands_from_matches(argparse::Matches& m);

// Reads the root: the global switch, and the command when one of the 25 top-level
// names was matched.
qel::Result<Cli, argparse::ParseError> cli_from_matches(argparse::Matches& root);

}  // namespace qel::cli
