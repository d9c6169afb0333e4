#include "cli/commands/endpoint/defs_endpoint_monic.hpp"

#include <array>

#include "cli/core/defs_reading.hpp"

namespace qel::cli {

using argparse::Matches;
using argparse::ParseError;
using defs_reading::SubReader;

namespace {

std::expected<MonicAction, ParseError> read_list(Matches& m) { return MonicList{m.take_opt_text("owner")}; }

template <class Write>
std::expected<MonicAction, ParseError> read_write(Matches& m) {
  Write w;
  w.target = m.take_opt_text("target");
  w.triggers = m.take_opt_text("triggers");
  QEL_DEFS_TAKE(batch, m.take_flag("batch"));
  w.batch = batch;
  w.owner = m.take_opt_text("owner");
  return w;
}

std::expected<MonicAction, ParseError> read_remove(Matches& m) {
  QEL_DEFS_TAKE(target, m.take_text("target"));
  return MonicRemove{std::move(target), m.take_opt_text("owner")};
}

std::expected<MonicAction, ParseError> read_clone(Matches& m) {
  MonicClone c;
  c.target = m.take_opt_text("target");
  QEL_DEFS_TAKE(all, m.take_flag("all"));
  c.all = all;
  QEL_DEFS_TAKE(from, m.take_text("from"));
  c.from = std::move(from);
  c.to = m.take_opt_text("to");
  QEL_DEFS_TAKE(overwrite, m.take_flag("overwrite"));
  c.overwrite = overwrite;
  return c;
}

// In the order of the record's variants.
constexpr std::array<SubReader<MonicAction>, 5> monic_readers = {{
    {"list", read_list},
    {"add", read_write<MonicAdd>},
    {"update", read_write<MonicUpdate>},
    {"remove", read_remove},
    {"clone", read_clone},
}};
static_assert(monic_readers.size() == std::variant_size_v<MonicAction>);

}  // namespace

std::expected<MonicAction, ParseError> parse_monic_command(Matches& monic) {
  return defs_reading::read_group<MonicAction>(monic, monic_readers);
}

std::string command_path(const MonicAction& action) { return std::string(monic_readers[action.index()].name); }

bool monic_has_subcommand(std::string_view name) {
  return defs_reading::names_one_of<MonicAction>(monic_readers, name);
}

}  // namespace qel::cli

namespace qel::cli::defs {

using argparse::Arg;
using argparse::ArgDef;
using argparse::CmdDef;
using argparse::SubMode;

namespace {

const std::string triggers_example =
    "a JSON array of matchers, e.g. `[{\"kind\":\"sender\",\"pattern\":\"mallory\"}]`. A pattern is a "
    "case-insensitive substring unless you add `\"regex\":true`";

const std::string batch_help =
    "Read several whole monics from stdin as a JSON array instead of one body. Each element carries its own id, "
    "triggers and text";

const std::string write_owner_help = "Whose mind to write in (auto-detected from the session if omitted)";

// add and update: one monic named by --target with --triggers, or --batch instead of both.
std::vector<ArgDef> write_args(std::string target_help, std::string triggers_help) {
  return {
      Arg::opt("target").required_unless_any({"batch"}).help(std::move(target_help)),
      Arg::opt("triggers").required_unless_any({"batch"}).help(std::move(triggers_help)),
      Arg::flag("batch").conflicts({"target", "triggers"}).help(batch_help),
      Arg::opt("owner").help(write_owner_help),
  };
}

}  // namespace

CmdDef& monic_args(CmdDef& monic) {
  CmdDef list =
      argparse::cmd("list")
          .about("List the monics this endpoint holds (the bare `monic` view)")
          .more(
              "A record that is present but unreadable is listed under its own id and marked unreadable: the "
              "delivery edge reads it as never having matched anything, so this view is where it stays findable "
              "and fixable.");
  list.args = {Arg::opt("owner").help("Whose monics to list (auto-detected from the session if omitted)")};

  CmdDef add =
      argparse::cmd("add")
          .about("Write a monic this endpoint does not hold yet")
          .more(
              "The body is read from stdin. Refuses when the id is already taken — replacing an existing monic "
              "is `update`, so a typo'd id or a re-run script cannot quietly change one.")
          .more("Pass --batch to write several at once from one stdin payload instead.");
  add.args = write_args("The id of the monic to write", "The trigger set: " + triggers_example);

  CmdDef update =
      argparse::cmd("update")
          .about("Replace a monic this endpoint holds")
          .more(
              "The body is read from stdin. Refuses when there is none under that id — writing a first one is "
              "`add`. A monic is stated whole, so an update replaces the record rather than amending it.")
          .more("Pass --batch to replace several at once from one stdin payload.");
  update.args = write_args("The id of the monic to replace", "The new trigger set: " + triggers_example);

  CmdDef remove = argparse::cmd("remove")
                      .about("Withdraw a monic this endpoint holds")
                      .more("Removing one that was never there is not an error.");
  remove.args = {
      Arg::opt("target").required().help("The id of the monic to withdraw"),
      Arg::opt("owner").help(write_owner_help),
  };

  CmdDef clone =
      argparse::cmd("clone")
          .about("Copy monics from another endpoint's mind into this one")
          .more(
              "Name a monic id to copy one, or `--all` for every one the source holds. A record the destination "
              "already holds is KEPT and reported, never silently replaced — pass `--overwrite` to replace it "
              "deliberately. Copies are marked as inherited, so the destination can tell its own monics from the "
              "ones it was given.");
  clone.args = {
      Arg::pos("target", 1).required_unless_any({"all"}).help("The one monic id to copy (omit with --all)"),
      Arg::flag("all").conflicts({"target"}).help("Copy every monic the source holds"),
      Arg::opt("from").required().help("The endpoint to copy FROM"),
      Arg::opt("to").help("The endpoint to copy INTO (auto-detected from the session if omitted)"),
      Arg::flag("overwrite").help("Replace destination records instead of keeping them"),
  };

  monic.subs = {std::move(list), std::move(add), std::move(update), std::move(remove), std::move(clone)};
  return monic;
}

CmdDef& add_monic_command(CmdDef& endpoint) {
  CmdDef monic;
  monic.name = "monic";
  monic.sub_mode = SubMode::Optional;
  CmdDef& added = endpoint.add_sub(std::move(monic));
  monic_args(added);
  added.help = "Reactionary strings which reveal helpful context when detected in this endpoint's session";
  added.long_help =
      "Reactionary strings which reveal helpful context when detected in this endpoint's session\n\n"
      "A monic is a set of triggers plus a body. When something in the session matches a trigger, the body is "
      "revealed. Triggers can watch the sender of a message, its content, or a custom payload — so classifying a "
      "peer is one thing a monic can do, not what a monic is. Monics live in the agent's own mind and travel with it. "
      "Bare `monic` lists them.";
  return added;
}

}  // namespace qel::cli::defs
