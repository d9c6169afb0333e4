// `qel adapter`: its subcommands, the nested `service` group, and their records
// `AdapterCommand` and `AdapterServiceCommand`.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/args/argparse.hpp"

namespace qel::cli {

struct AdapterServiceList {
  bool operator==(const AdapterServiceList&) const = default;
};
struct AdapterServiceStatus {
  std::string option;
  bool operator==(const AdapterServiceStatus&) const = default;
};

using AdapterServiceCommand = std::variant<AdapterServiceList, AdapterServiceStatus>;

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
  std::string name;
  std::optional<std::string> from;
  bool operator==(const AdapterCreateProfile&) const = default;
};
struct AdapterDeleteProfile {
  std::string adapter;
  std::string name;
  bool operator==(const AdapterDeleteProfile&) const = default;
};
struct AdapterGetString {
  std::string option;
  std::string key;
  bool operator==(const AdapterGetString&) const = default;
};
struct AdapterDigestProof {
  std::string option;
  std::optional<std::string> sample;
  std::optional<std::string> session;
  std::optional<std::string> dir;
  std::optional<std::string> manifest;
  bool operator==(const AdapterDigestProof&) const = default;
};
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
  std::optional<std::string> name;
  bool operator==(const AdapterUpdate&) const = default;
};
struct AdapterUse {
  std::string target;
  bool clear = false;
  bool operator==(const AdapterUse&) const = default;
};
struct AdapterService {
  AdapterServiceCommand action;
  bool operator==(const AdapterService&) const = default;
};

// One alternative per subcommand, in help-listing order.
using AdapterCommand =
    std::variant<AdapterAdd, AdapterRemove, AdapterList, AdapterVersion, AdapterHints,
                 AdapterCreateProfile, AdapterDeleteProfile, AdapterGetString, AdapterDigestProof,
                 AdapterTranslateProof, AdapterSetString, AdapterUpdate, AdapterUse, AdapterService>;

// Take the chosen subcommand out of the matches of `adapter` (and of `adapter service`).
std::expected<AdapterCommand, argparse::ParseError> parse_adapter_command(argparse::Matches& m);
std::expected<AdapterServiceCommand, argparse::ParseError> parse_adapter_service_command(argparse::Matches& m);
// The subcommand words as typed: "service list".
std::string command_path(const AdapterCommand& c);

}  // namespace qel::cli

namespace qel::cli::defs {

void define_adapter(argparse::CmdDef& adapter);

}  // namespace qel::cli::defs
