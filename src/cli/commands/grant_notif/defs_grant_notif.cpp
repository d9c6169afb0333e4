#include "cli/commands/grant_notif/defs_grant_notif.hpp"

#include <array>

#include "cli/core/defs_reading.hpp"

namespace qel::cli {

using argparse::Matches;
using argparse::ParseError;
using defs_reading::SubReader;

namespace {

std::expected<NotifAction, ParseError> read_list(Matches& m) { return NotifList{m.take_opt_text("subnet")}; }

std::expected<NotifAction, ParseError> read_dismiss(Matches& m) {
  QEL_DEFS_TAKE(notif_id, m.take_text("notif_id"));
  return NotifDismiss{std::move(notif_id)};
}

constexpr std::array<SubReader<NotifAction>, 2> notif_readers = {{
    {"list", read_list},
    {"dismiss", read_dismiss},
}};
static_assert(notif_readers.size() == std::variant_size_v<NotifAction>);

}  // namespace

std::expected<NotifAction, ParseError> parse_notif_action(Matches& notif) {
  return defs_reading::read_group<NotifAction>(notif, notif_readers);
}

std::string command_path(const NotifAction& action) {
  return std::string(notif_readers[action.index()].name);
}

}  // namespace qel::cli

namespace qel::cli::defs {

using argparse::Arg;
using argparse::CmdDef;

void define_notif(CmdDef& notif) {
  CmdDef list = argparse::cmd("list").about("List notifications (all member subnets, or one)");
  list.args = {Arg::opt("subnet").help("Limit to one subnet")};

  CmdDef dismiss =
      argparse::cmd("dismiss").about("Dismiss (ack) a notification by id — latches, replicates subnet-wide");
  dismiss.args = {Arg::pos("notif_id", 1).required().help("The notif id (as shown by `qel notif list`)")};

  notif.subs = {std::move(list), std::move(dismiss)};
}

}  // namespace qel::cli::defs
