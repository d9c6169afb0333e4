#include "cli/commands/update_docs/defs_update_docs.hpp"

#include <array>

#include "cli/core/defs_reading.hpp"

namespace qel::cli {

using argparse::Matches;
using argparse::ParseError;
using defs_reading::SubReader;

namespace {

std::expected<UpdateAction, ParseError> read_apply(Matches& m) {
  QEL_DEFS_TAKE(finish, m.take_flag("finish"));
  return UpdateApply{finish};
}

std::expected<UpdateAction, ParseError> read_fetch(Matches& m) {
  UpdateFetch f;
  f.channel = m.take_opt_text("channel");
  f.tag = m.take_opt_text("tag");
  QEL_DEFS_TAKE(apply, m.take_flag("apply"));
  f.apply = apply;
  return f;
}

std::expected<UpdateAction, ParseError> read_adapters(Matches& m) { return UpdateAdapters{m.take_opt_text("names")}; }

// In the order of the record's variants.
constexpr std::array<SubReader<UpdateAction>, 3> update_readers = {{
    {"apply", read_apply},
    {"fetch", read_fetch},
    {"adapters", read_adapters},
}};
static_assert(update_readers.size() == std::variant_size_v<UpdateAction>);

}  // namespace

std::expected<UpdateAction, ParseError> parse_update_action(Matches& update) {
  return defs_reading::read_group<UpdateAction>(update, update_readers);
}

std::string command_path(const UpdateAction& action) { return std::string(update_readers[action.index()].name); }

}  // namespace qel::cli

namespace qel::cli::defs {

using argparse::Arg;
using argparse::CmdDef;

void define_update(CmdDef& update) {
  // The tree marks `update` so that these switches and a subcommand exclude each other.
  update.args = {
      Arg::flag("core_only")
          .short_name('c')
          .help("Update the core binary only — skip the adapters leg of the bare composite"),
      Arg::flag("restart").help(
          "The full-cycle form: fetch, update adapters, then finish by restarting the daemon onto the new version "
          "(`update apply --finish`) as the final step — so the whole node, coordinator and live agents, runs the new "
          "version when it returns. The restart bounces hosted sessions (they come back automatically)"),
  };

  CmdDef apply = argparse::cmd("apply").about("Apply the staged, verified self-update now");
  apply.args = {
      Arg::flag("finish").help(
          "Finish onto the new version in one step: install it, then restart the daemon so both the coordinator and "
          "every live agent run the new version. Hosted sessions come back automatically — no manual restart. Without "
          "this flag, install alone leaves the running daemon on the previous version until you restart it yourself"),
  };

  CmdDef fetch = argparse::cmd("fetch").about(
      "Fetch the latest signed release from the GitHub origin and stage it (then `qel update apply`). "
      "Bootstraps a node with no peer to pull from");
  fetch.args = {
      Arg::opt("channel").help(
          "Accept a release on this channel instead of the node's pin (e.g. `beta`). Default: the node's pinned "
          "channel"),
      Arg::opt("tag").help("Fetch a specific release tag (e.g. `v0.3.1`) instead of the latest"),
      Arg::flag("apply").help(
          "Fetch then install in one step — apply the staged update even if the latest was already downloaded. The "
          "one-shot \"get me to the latest\""),
  };

  CmdDef adapters =
      argparse::cmd("adapters")
          .about(
              "Update release-shipped adapters (an alias of `qel adapter update`, which also stays). With no "
              "names, every release-shipped adapter is swept; with names (comma-separated), exactly those. "
              "Names are validated before anything updates, one adapter's failure never stops the rest, and a "
              "summary line reports each outcome");
  adapters.args = {
      Arg::pos("names", 1).help(
          "Adapters to update, comma-separated (e.g. `coder-qel,other`). Omit to sweep every release-shipped "
          "adapter"),
  };

  update.subs = {std::move(apply), std::move(fetch), std::move(adapters)};
}

void define_docs(CmdDef& docs) {
  CmdDef url = argparse::cmd("url").about("Print the resolved node-local docs URL (honoring port overrides)");
  docs.subs = {std::move(url)};
}

}  // namespace qel::cli::defs
