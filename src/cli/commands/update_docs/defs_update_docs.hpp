// `qel update` (its two switches and apply, fetch, adapters) with the typed record of
// its subcommands, and `qel docs` (url). The bare field sets are in commands.hpp.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "cli/args/argparse.hpp"
#include "cli/core/verb_table.hpp"
#include "platform/result.hpp"

namespace qel::cli {

struct UpdateApply {
  bool finish = false;
  bool operator==(const UpdateApply&) const = default;
};
struct UpdateFetch {
  std::optional<std::string> channel;
  std::optional<std::string> tag;
  bool apply = false;
  bool operator==(const UpdateFetch&) const = default;
};
struct UpdateAdapters {
  std::optional<std::string> names;  // one text; the commas in it are the handler's to split
  bool operator==(const UpdateAdapters&) const = default;
};
using UpdateAction = std::variant<UpdateApply, UpdateFetch, UpdateAdapters>;

// The verbs, one file each (update_apply.cpp, update_fetch.cpp, update_adapters.cpp).
const argparse::Form<UpdateApply>& verb_form(std::type_identity<UpdateApply>);
const argparse::Form<UpdateFetch>& verb_form(std::type_identity<UpdateFetch>);
const argparse::Form<UpdateAdapters>& verb_form(std::type_identity<UpdateAdapters>);
int verb_run(const UpdateApply& c, const Invocation& inv);
int verb_run(const UpdateFetch& c, const Invocation& inv);
int verb_run(const UpdateAdapters& c, const Invocation& inv);

// The matches of `qel update`, holding its chosen subcommand.
qel::Result<UpdateAction, argparse::ParseError> parse_update_action(argparse::Matches& update);

// The subcommand's name ("apply", "fetch", "adapters").
std::string command_path(const UpdateAction& action);

void define_update(argparse::CmdDef& update);
void define_docs(argparse::CmdDef& docs);

}  // namespace qel::cli
