// `qel adapter`: its subcommands, the nested `service` group, and their records
// `AdapterCommand` and `AdapterServiceCommand`, each verb in its own file.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "cli/args/argparse.hpp"
#include "cli/core/verb_table.hpp"
#include "platform/result.hpp"

namespace qel::cli {

// A verb without arguments still needs a type of its own, because the alternative held by the
// variant is what tells one verb from another. With no fields to compare, two of these are equal.
struct AdapterServiceList {
  bool operator==(const AdapterServiceList&) const = default;
};
struct AdapterServiceStatus {
  std::string option;
  bool operator==(const AdapterServiceStatus&) const = default;
};

using AdapterServiceCommand = std::variant<AdapterServiceList, AdapterServiceStatus>;

// The type does not settle where the adapter comes from: `path` and `github` may both be absent or
// both be set, and so may the two flags. Code that reads the record has to deal with those
// combinations.
struct AdapterAdd {
  std::optional<std::string> path;
  std::optional<std::string> github;
  std::optional<std::string> release;
  std::optional<std::string> tag;
  std::optional<std::string> asset;
  bool gh = false;
  bool https = false;
  bool operator==(const AdapterAdd&) const = default;
};
struct AdapterRemove {
  std::string name;
  bool force = false;
  bool operator==(const AdapterRemove&) const = default;
};
struct AdapterList {
  bool operator==(const AdapterList&) const = default;
};
struct AdapterVersion {
  std::string option;
  bool operator==(const AdapterVersion&) const = default;
};
struct AdapterHints {
  std::string option;
  bool operator==(const AdapterHints&) const = default;
};
struct AdapterCreateProfile {
  std::string adapter;
  std::optional<std::string> name;  // absent when `adapter` is the composite <adapter>:<profile>
  std::optional<std::string> from;
  bool operator==(const AdapterCreateProfile&) const = default;
};
struct AdapterDeleteProfile {
  std::string adapter;
  // May be absent, since its positional is not required. `profile_target` then has only `adapter`
  // to find the profile in, and the verb ends with exit code 2 if it gets no target.
  std::optional<std::string> name;
  bool operator==(const AdapterDeleteProfile&) const = default;
};
struct AdapterGetString {
  // Read through the profile overlay, so `foo:bar` can give another value than `foo` for the same
  // key.
  std::string option;
  // Steps into nested tables are separated by dots: `hook.additionalContext` is the key
  // `additionalContext` in the table `hook`.
  std::string key;
  bool operator==(const AdapterGetString&) const = default;
};
// With neither `dir` nor `manifest` the proof runs against the registered adapter. With either of
// them it reads a manifest from disk, and `option` then serves to pick a profile and to label the
// output.
struct AdapterDigestProof {
  std::string option;
  // When set, it replaces the source declared in the manifest and also forces the extraction
  // strategy.
  std::optional<std::string> sample;
  // When absent, `kProofSession` is filled in, so a command that uses `{session_id}` still
  // resolves.
  std::optional<std::string> session;
  std::optional<std::string> dir;
  // Takes precedence over `manifest.toml` in `dir`. With both given, the manifest comes from here
  // and the binaries from `dir`.
  std::optional<std::string> manifest;
  bool operator==(const AdapterDigestProof&) const = default;
};
// Shares the option, session, dir and manifest fields of `AdapterDigestProof`. `event` is a plain
// string, so the record cannot express that it was left out.
struct AdapterTranslateProof {
  std::string option;
  std::string event;
  std::optional<std::string> session;
  std::optional<std::string> dir;
  std::optional<std::string> manifest;
  bool operator==(const AdapterTranslateProof&) const = default;
};
struct AdapterSetString {
  std::string option;
  std::string key;
  std::string value;
  bool operator==(const AdapterSetString&) const = default;
};
struct AdapterUpdate {
  // Optional, so an update that names no adapter stays distinct from one that names an adapter.
  std::optional<std::string> name;
  bool operator==(const AdapterUpdate&) const = default;
};
struct AdapterUse {
  std::string target;
  bool clear = false;
  bool operator==(const AdapterUse&) const = default;
};
// Wraps the nested variant so that the whole group is one alternative of `AdapterCommand`.
// `command_path` looks for this type and adds the verb name of `action`, which gives "service
// list".
struct AdapterService {
  AdapterServiceCommand action;
  bool operator==(const AdapterService&) const = default;
};

// One alternative per subcommand, in help-listing order.
using AdapterCommand =
    std::variant<AdapterAdd, AdapterRemove, AdapterList, AdapterVersion, AdapterHints,
                 AdapterCreateProfile, AdapterDeleteProfile, AdapterGetString, AdapterDigestProof,
                 AdapterTranslateProof, AdapterSetString, AdapterUpdate, AdapterUse, AdapterService>;

// The verbs, one file each (add.cpp, remove.cpp, ..., service.cpp, service_list.cpp, ...).
const argparse::Form<AdapterAdd>& verb_form(std::type_identity<AdapterAdd>);
// The empty tag argument selects the overload by record type before any record exists. A new
// alternative in a variant needs its own overload here and a matching `verb_run`.
const argparse::Form<AdapterRemove>& verb_form(std::type_identity<AdapterRemove>);
const argparse::Form<AdapterList>& verb_form(std::type_identity<AdapterList>);
const argparse::Form<AdapterVersion>& verb_form(std::type_identity<AdapterVersion>);
const argparse::Form<AdapterHints>& verb_form(std::type_identity<AdapterHints>);
const argparse::Form<AdapterCreateProfile>& verb_form(std::type_identity<AdapterCreateProfile>);
const argparse::Form<AdapterDeleteProfile>& verb_form(std::type_identity<AdapterDeleteProfile>);
const argparse::Form<AdapterGetString>& verb_form(std::type_identity<AdapterGetString>);
const argparse::Form<AdapterDigestProof>& verb_form(std::type_identity<AdapterDigestProof>);
const argparse::Form<AdapterTranslateProof>& verb_form(std::type_identity<AdapterTranslateProof>);
const argparse::Form<AdapterSetString>& verb_form(std::type_identity<AdapterSetString>);
const argparse::Form<AdapterUpdate>& verb_form(std::type_identity<AdapterUpdate>);
const argparse::Form<AdapterUse>& verb_form(std::type_identity<AdapterUse>);
const argparse::Form<AdapterService>& verb_form(std::type_identity<AdapterService>);
const argparse::Form<AdapterServiceList>& verb_form(std::type_identity<AdapterServiceList>);
const argparse::Form<AdapterServiceStatus>& verb_form(std::type_identity<AdapterServiceStatus>);
// The result is the exit code. The verbs use 0 for success and 1 for a failure, and some use 2
// when there is no usable target or section to work on.
int verb_run(const AdapterAdd& c, const Invocation& inv);
int verb_run(const AdapterRemove& c, const Invocation& inv);
int verb_run(const AdapterList& c, const Invocation& inv);
int verb_run(const AdapterVersion& c, const Invocation& inv);
int verb_run(const AdapterHints& c, const Invocation& inv);
int verb_run(const AdapterCreateProfile& c, const Invocation& inv);
int verb_run(const AdapterDeleteProfile& c, const Invocation& inv);
int verb_run(const AdapterGetString& c, const Invocation& inv);
int verb_run(const AdapterDigestProof& c, const Invocation& inv);
int verb_run(const AdapterTranslateProof& c, const Invocation& inv);
int verb_run(const AdapterSetString& c, const Invocation& inv);
int verb_run(const AdapterUpdate& c, const Invocation& inv);
int verb_run(const AdapterUse& c, const Invocation& inv);
int verb_run(const AdapterService& c, const Invocation& inv);
int verb_run(const AdapterServiceList& c, const Invocation& inv);
int verb_run(const AdapterServiceStatus& c, const Invocation& inv);
// The one record here with a reader of its own: it holds a nested variant where the others hold
// plain strings, optionals and flags.
qel::Result<AdapterService, argparse::ParseError> verb_read(std::type_identity<AdapterService>, argparse::Matches& m);

// Take the chosen subcommand out of the matches of `adapter` (and of `adapter service`).
qel::Result<AdapterCommand, argparse::ParseError> parse_adapter_command(argparse::Matches& m);
// Works one level below `parse_adapter_command`: the result is the verb inside the service group,
// the value that `AdapterService::action` holds.
qel::Result<AdapterServiceCommand, argparse::ParseError> parse_adapter_service_command(argparse::Matches& m);
// The subcommand words as typed: "service list".
std::string command_path(const AdapterCommand& c);

// Replaces `adapter.subs` as a whole and then looks up `service` among the new entries to fill in
// its verbs, so the two steps cannot change places.
void define_adapter(argparse::CmdDef& adapter);

}  // namespace qel::cli
