// `qel notif list`: the notifications of every member subnet, or of one.
#include "cli/commands/grant_notif/defs_grant_notif.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<NotifList>& verb_form(std::type_identity<NotifList>) {
  static const auto f =
      argparse::form<NotifList>(argparse::cmd("list").about("List notifications (all member subnets, or one)"),
                                {Arg::opt("subnet", &NotifList::subnet).help("Limit to one subnet")});
  return f;
}

int verb_run(const NotifList&, const Invocation&) { return not_provided_yet("notif list"); }

}  // namespace qel::cli
