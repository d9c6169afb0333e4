// `qel endpoint`: its twenty subcommands, the nested access-rule, description and
// trust-warning groups (the monic group is in defs_endpoint_monic.hpp), and their
// records `EndpointCommand`, `EndpointAccessCommand`, `DescriptionCommand` and
// `TrustWarningCommand`, each verb in its own file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "cli/args/argparse.hpp"
#include "cli/core/verb_table.hpp"
#include "cli/commands/endpoint/defs_endpoint_monic.hpp"
#include "platform/result.hpp"

namespace qel::cli {

// The helps of the `id` that names a local endpoint, and of one that may name a peer's.
inline constexpr const char* local_endpoint_id_help = "Which local endpoint (auto-detected from the session if omitted)";
// Being inline, the constant can sit in this header and still be one object across the files that
// include it.
inline constexpr const char* qualified_id_help = "The endpoint id (qualified `id@node` reaches a paired peer)";

// ---- endpoint access <rule> ----

struct EndpointAccessAllow {
  // Not the value of `--endpoint`, which is kept in subject_endpoint.
  std::string endpoint;
  // Separate from subject_node, which takes `--node`; the deny and remove records have no such
  // field.
  std::optional<std::string> node;
  std::optional<std::string> surfaces;
  std::optional<std::string> subject_endpoint;  // --endpoint
  std::optional<std::string> subject_node;      // --node
  std::optional<std::string> any_of;
  std::optional<std::string> origin;
  bool admit_node = false;
  // Compares member by member, so an option that was not given differs from one given as an empty
  // string.
  bool operator==(const EndpointAccessAllow&) const = default;
};
// The same fields as EndpointAccessAllow but for `node`.
struct EndpointAccessDeny {
  std::string endpoint;
  std::optional<std::string> surfaces;
  std::optional<std::string> subject_endpoint;
  std::optional<std::string> subject_node;
  std::optional<std::string> any_of;
  std::optional<std::string> origin;
  bool admit_node = false;
  bool operator==(const EndpointAccessDeny&) const = default;
};
// Field for field the same as EndpointAccessDeny, yet a type of its own: the verb is told by the
// record's type, through the variant and the overloads of verb_form and verb_run, so the two
// cannot be merged into one struct.
struct EndpointAccessRemove {
  std::string endpoint;
  std::optional<std::string> surfaces;
  std::optional<std::string> subject_endpoint;
  std::optional<std::string> subject_node;
  std::optional<std::string> any_of;
  std::optional<std::string> origin;
  bool admit_node = false;
  bool operator==(const EndpointAccessRemove&) const = default;
};
// Both names are plain strings, so the record itself cannot tell an argument that was left out
// from an empty one.
struct EndpointAccessRevoke {
  std::string endpoint;
  std::string node;
  bool operator==(const EndpointAccessRevoke&) const = default;
};
// Takes no subject, surface or origin: the endpoint is all this verb is told.
struct EndpointAccessOpen {
  std::string endpoint;
  bool operator==(const EndpointAccessOpen&) const = default;
};
using EndpointAccessCommand = std::variant<EndpointAccessAllow, EndpointAccessDeny, EndpointAccessRemove,
                                           EndpointAccessRevoke, EndpointAccessOpen>;

// The verbs, one file each (access/allow.cpp, ...).
const argparse::Form<EndpointAccessAllow>& verb_form(std::type_identity<EndpointAccessAllow>);
// The type_identity argument holds no data; it only lets the overload be chosen by record type
// before a record exists. A new alternative of the variant needs its own verb_form and verb_run
// beside these.
const argparse::Form<EndpointAccessDeny>& verb_form(std::type_identity<EndpointAccessDeny>);
const argparse::Form<EndpointAccessRemove>& verb_form(std::type_identity<EndpointAccessRemove>);
const argparse::Form<EndpointAccessRevoke>& verb_form(std::type_identity<EndpointAccessRevoke>);
const argparse::Form<EndpointAccessOpen>& verb_form(std::type_identity<EndpointAccessOpen>);
// The record is read-only here, and what belongs to the call as a whole, such as the JSON switch,
// comes in `inv`. The int is the verb's exit status; the description verbs, for instance, return 0
// when done and 1 when refused.
int verb_run(const EndpointAccessAllow& c, const Invocation& inv);
int verb_run(const EndpointAccessDeny& c, const Invocation& inv);
int verb_run(const EndpointAccessRemove& c, const Invocation& inv);
int verb_run(const EndpointAccessRevoke& c, const Invocation& inv);
int verb_run(const EndpointAccessOpen& c, const Invocation& inv);

// ---- endpoint description <sub> ----

struct DescriptionSet {
  // verb_run trims it before testing for empty, so a text that trims to nothing clears as well.
  std::string text;  // empty clears the blurb
  // When none, the verb asks roster::roster_identity() and ends with NO_SELF if that has no answer
  // either.
  std::optional<std::string> id;
  bool operator==(const DescriptionSet&) const = default;
};
// Must stay meaningful when default-built: bare `description` runs DescriptionShow{} with no id.
struct DescriptionShow {
  std::optional<std::string> id;
  bool operator==(const DescriptionShow&) const = default;
};
using DescriptionCommand = std::variant<DescriptionSet, DescriptionShow>;

// The verbs, one file each (description/set.cpp, ...).
const argparse::Form<DescriptionSet>& verb_form(std::type_identity<DescriptionSet>);
const argparse::Form<DescriptionShow>& verb_form(std::type_identity<DescriptionShow>);
int verb_run(const DescriptionSet& c, const Invocation& inv);
int verb_run(const DescriptionShow& c, const Invocation& inv);

// ---- endpoint trust-warning <sub> ----

struct TrustWarningShow {
  std::optional<std::string> owner;
  bool operator==(const TrustWarningShow&) const = default;
};
// The text is a plain string while the owner is optional; a missing owner is resolved later, by
// trust_warning_owner.
struct TrustWarningSet {
  std::string text;
  std::optional<std::string> owner;
  bool operator==(const TrustWarningSet&) const = default;
};
// Has no text field, as going back is a verb of its own here; in the description group the same is
// done by setting an empty text.
struct TrustWarningReset {
  std::optional<std::string> owner;
  bool operator==(const TrustWarningReset&) const = default;
};
using TrustWarningCommand = std::variant<TrustWarningShow, TrustWarningSet, TrustWarningReset>;

// The verbs, one file each (trust_warning/show.cpp, ...).
const argparse::Form<TrustWarningShow>& verb_form(std::type_identity<TrustWarningShow>);
const argparse::Form<TrustWarningSet>& verb_form(std::type_identity<TrustWarningSet>);
const argparse::Form<TrustWarningReset>& verb_form(std::type_identity<TrustWarningReset>);
int verb_run(const TrustWarningShow& c, const Invocation& inv);
int verb_run(const TrustWarningSet& c, const Invocation& inv);
int verb_run(const TrustWarningReset& c, const Invocation& inv);
// The owner meant (`--owner`, else the caller's endpoint); none after the NO_SELF line.
std::optional<std::string> trust_warning_owner(const std::optional<std::string>& owner);
// Set and reset outside an elevated process: the refusal printed, exit 1; else none.
std::optional<int> trust_warning_needs_elevation(std::string_view owner, std::string_view action);
// The block an agent would be given ahead of a stranger's message.
std::string trust_warning_sample(const std::optional<std::string>& advisory);

// ---- endpoint <sub> ----

struct EndpointList {
  std::optional<std::string> subnet;
  // The three switches are independent members, so the record can hold them in every combination;
  // it rules none out.
  bool detail = false;
  bool show_all = false;
  bool workers = false;
  bool operator==(const EndpointList&) const = default;
};
// The id is kept as a bare string: building the record checks nothing about its form or whether it
// is already taken.
struct EndpointCreate {
  std::string new_id;
  std::optional<std::string> subnet;
  std::optional<std::string> adapter;
  std::optional<std::string> cwd;
  bool operator==(const EndpointCreate&) const = default;
};
// Takes an existing `id` where EndpointCreate takes a `new_id`, and has no subnet.
struct EndpointStart {
  std::string id;
  std::optional<std::string> adapter;
  std::optional<std::string> cwd;
  bool operator==(const EndpointStart&) const = default;
};
struct EndpointResume {
  std::string id;
  bool operator==(const EndpointResume&) const = default;
};
struct EndpointAutoStart {
  std::string id;
  // False stands for the verb without the switch, so one record type serves both forms.
  bool off = false;
  bool operator==(const EndpointAutoStart&) const = default;
};
// Source and new id are both strings, so their order matters in a braced initialiser:
// EndpointFork{"a", "b"} means source a and new id b, and a swap would still compile.
struct EndpointFork {
  std::string src;
  std::string new_id;
  std::optional<std::string> subnet;  // none: the node's only subnet
  bool delete_source = false;
  bool operator==(const EndpointFork&) const = default;
};
struct EndpointSuspend {
  std::string id;
  bool operator==(const EndpointSuspend&) const = default;
};
struct EndpointWake {
  std::string id;
  bool operator==(const EndpointWake&) const = default;
};
struct EndpointShutdown {
  // Optional here, while EndpointStop needs its id spelled out: the two records are not
  // interchangeable.
  std::optional<std::string> id;  // absent: the session's own perch
  bool operator==(const EndpointShutdown&) const = default;
};
struct EndpointStop {
  std::string id;
  bool operator==(const EndpointStop&) const = default;
};
// Two strings side by side again, old id first; a swapped pair compiles without a word.
struct EndpointRename {
  std::string old_id;
  std::string new_id;
  bool operator==(const EndpointRename&) const = default;
};
struct EndpointGc {
  bool reap = false;
  bool operator==(const EndpointGc&) const = default;
};
// `yes` and `force` are held apart, and setting one does not set the other.
struct EndpointPurge {
  std::string id;
  bool yes = false;
  bool force = false;
  bool operator==(const EndpointPurge&) const = default;
};
// The help refuses `--follow` beside `--last` or `--after`, but the record can hold them together,
// so the rule is not kept by the type.
struct EndpointDigest {
  std::string id;
  bool follow = false;
  // Optional rather than defaulting to 0, so that `--last 0` stays distinct from no `--last`,
  // which means the default window.
  std::optional<std::uint64_t> last;   // a count of turns
  std::optional<std::uint64_t> after;  // a sequence number
  bool operator==(const EndpointDigest&) const = default;
};
// Carries options of its own next to the nested command. The `endpoint` here is optional and is a
// different field from the one inside the chosen action.
struct EndpointAccess {
  std::optional<std::string> endpoint;
  std::optional<std::string> endpoint_rules;
  std::optional<std::string> node_rules;
  std::optional<std::string> subnet_rules;
  // The optional is needed because a variant is never empty: a default-built EndpointAccessCommand
  // would already be an EndpointAccessAllow, and a bare `access` could not be told from it.
  std::optional<EndpointAccessCommand> action;  // absent: the roster listing
  bool operator==(const EndpointAccess&) const = default;
};
// Both values are plain strings, unlike the optional subnet and adapter of EndpointCreate.
struct EndpointEngineRoom {
  std::string subnet;
  std::string adapter;
  bool operator==(const EndpointEngineRoom&) const = default;
};
struct EndpointDescription {
  // verb_run turns the empty case into DescriptionShow{}, so bare `description` and `description
  // show` without an id take the same path.
  std::optional<DescriptionCommand> action;  // absent: show your own
  bool operator==(const EndpointDescription&) const = default;
};
struct EndpointRole {
  std::optional<std::string> id;
  // Carries a path, unlike the `overwrite` of MonicClone, which is a plain switch.
  std::optional<std::filesystem::path> overwrite;
  bool operator==(const EndpointRole&) const = default;
};
struct EndpointMonic {
  // MonicAction comes from defs_endpoint_monic.hpp, which has to be included before this struct
  // because the optional stores the variant by value.
  std::optional<MonicAction> action;  // absent: list them
  bool operator==(const EndpointMonic&) const = default;
};
struct EndpointTrustWarning {
  // Without the optional, the first alternative would stand in for a missing action.
  std::optional<TrustWarningCommand> action;  // absent: show it
  bool operator==(const EndpointTrustWarning&) const = default;
};

// One alternative per subcommand, in help-listing order.
using EndpointCommand =
    std::variant<EndpointList, EndpointCreate, EndpointStart, EndpointResume, EndpointAutoStart, EndpointFork,
                 EndpointSuspend, EndpointWake, EndpointShutdown, EndpointStop, EndpointRename, EndpointGc,
                 EndpointPurge, EndpointDigest, EndpointAccess, EndpointEngineRoom, EndpointDescription, EndpointRole,
                 EndpointMonic, EndpointTrustWarning>;

// The verbs, one file each (list.cpp, access/access.cpp, ...).
const argparse::Form<EndpointList>& verb_form(std::type_identity<EndpointList>);
// One overload for each alternative of EndpointCommand. They return references, so the form must
// outlive the call; the description and digest verbs keep theirs in a function-local static.
const argparse::Form<EndpointCreate>& verb_form(std::type_identity<EndpointCreate>);
const argparse::Form<EndpointStart>& verb_form(std::type_identity<EndpointStart>);
const argparse::Form<EndpointResume>& verb_form(std::type_identity<EndpointResume>);
const argparse::Form<EndpointAutoStart>& verb_form(std::type_identity<EndpointAutoStart>);
const argparse::Form<EndpointFork>& verb_form(std::type_identity<EndpointFork>);
const argparse::Form<EndpointSuspend>& verb_form(std::type_identity<EndpointSuspend>);
const argparse::Form<EndpointWake>& verb_form(std::type_identity<EndpointWake>);
const argparse::Form<EndpointShutdown>& verb_form(std::type_identity<EndpointShutdown>);
const argparse::Form<EndpointStop>& verb_form(std::type_identity<EndpointStop>);
const argparse::Form<EndpointRename>& verb_form(std::type_identity<EndpointRename>);
const argparse::Form<EndpointGc>& verb_form(std::type_identity<EndpointGc>);
const argparse::Form<EndpointPurge>& verb_form(std::type_identity<EndpointPurge>);
const argparse::Form<EndpointDigest>& verb_form(std::type_identity<EndpointDigest>);
const argparse::Form<EndpointAccess>& verb_form(std::type_identity<EndpointAccess>);
const argparse::Form<EndpointEngineRoom>& verb_form(std::type_identity<EndpointEngineRoom>);
const argparse::Form<EndpointDescription>& verb_form(std::type_identity<EndpointDescription>);
const argparse::Form<EndpointRole>& verb_form(std::type_identity<EndpointRole>);
const argparse::Form<EndpointMonic>& verb_form(std::type_identity<EndpointMonic>);
const argparse::Form<EndpointTrustWarning>& verb_form(std::type_identity<EndpointTrustWarning>);
// The same name serves the nested verbs above, and overload resolution on the record's type keeps
// them apart. A group's verb_run, such as the one for EndpointDescription, may hand over to the
// verb_run of its nested record.
int verb_run(const EndpointList& c, const Invocation& inv);
int verb_run(const EndpointCreate& c, const Invocation& inv);
int verb_run(const EndpointStart& c, const Invocation& inv);
int verb_run(const EndpointResume& c, const Invocation& inv);
int verb_run(const EndpointAutoStart& c, const Invocation& inv);
int verb_run(const EndpointFork& c, const Invocation& inv);
int verb_run(const EndpointSuspend& c, const Invocation& inv);
int verb_run(const EndpointWake& c, const Invocation& inv);
int verb_run(const EndpointShutdown& c, const Invocation& inv);
int verb_run(const EndpointStop& c, const Invocation& inv);
int verb_run(const EndpointRename& c, const Invocation& inv);
int verb_run(const EndpointGc& c, const Invocation& inv);
int verb_run(const EndpointPurge& c, const Invocation& inv);
int verb_run(const EndpointDigest& c, const Invocation& inv);
int verb_run(const EndpointAccess& c, const Invocation& inv);
int verb_run(const EndpointEngineRoom& c, const Invocation& inv);
int verb_run(const EndpointDescription& c, const Invocation& inv);
int verb_run(const EndpointRole& c, const Invocation& inv);
int verb_run(const EndpointMonic& c, const Invocation& inv);
int verb_run(const EndpointTrustWarning& c, const Invocation& inv);
// The four records with a nested action have a reader of their own, because the action comes from
// a subcommand and not from an argument; the other sixteen declare none here.
qel::Result<EndpointAccess, argparse::ParseError> verb_read(std::type_identity<EndpointAccess>, argparse::Matches& m);
// Reads the optional nested command first, then wraps it in the group's record; a parse error
// comes back in the Result.
qel::Result<EndpointDescription, argparse::ParseError> verb_read(std::type_identity<EndpointDescription>, argparse::Matches& m);
qel::Result<EndpointMonic, argparse::ParseError> verb_read(std::type_identity<EndpointMonic>, argparse::Matches& m);
qel::Result<EndpointTrustWarning, argparse::ParseError> verb_read(std::type_identity<EndpointTrustWarning>, argparse::Matches& m);

// Each takes the chosen subcommand out of the matches of its group command.
qel::Result<EndpointCommand, argparse::ParseError> parse_endpoint_command(argparse::Matches& m);
// The matches are taken by non-const reference, as the chosen subcommand is taken out of them; do
// not count on reading the same matches twice.
qel::Result<EndpointAccessCommand, argparse::ParseError> parse_endpoint_access_command(argparse::Matches& m);
// Handed by name to optional_group when `description` is read, so its signature must keep fitting
// that call.
qel::Result<DescriptionCommand, argparse::ParseError> parse_description_command(argparse::Matches& m);
qel::Result<TrustWarningCommand, argparse::ParseError> parse_trust_warning_command(argparse::Matches& m);

// Whole-name, exact-case tests of the group's subcommand names.
bool endpoint_has_subcommand(std::string_view name);
bool endpoint_access_has_subcommand(std::string_view name);
// The partner of parse_description_command in that same call: it tests names, the other does the
// parsing.
bool description_has_subcommand(std::string_view name);
bool trust_warning_has_subcommand(std::string_view name);

// The subcommand words as typed: "access allow", "monic add", "gc".
std::string command_path(const EndpointCommand& c);

// Fills in the subcommands of a command that the caller has already made; its other fields are
// left as they are.
void define_endpoint(argparse::CmdDef& endpoint);

}  // namespace qel::cli
