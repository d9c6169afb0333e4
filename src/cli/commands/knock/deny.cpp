// `qel knock deny <id>`: refuse a waiting knock.
#include "cli/commands/knock/defs_knock.hpp"
#include "cli/commands/knock/knock_args.hpp"
#include "cli/commands/knock/knock_helpers.hpp"
#include "cli/core/output.hpp"
#include "platform/clock.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<KnockDeny>& verb_form(std::type_identity<KnockDeny>) {
  static const auto f = argparse::form<KnockDeny>(argparse::cmd("deny").about("Refuse a waiting knock"),
                                                  {Arg::pos("id", 1, &KnockDeny::id).required().help(knock::id_help)});
  return f;
}

int verb_run(const KnockDeny& a, const Invocation&) {
  auto s = knock::load_knocks_or_refuse();
  if (!s) return s.error();
  const std::uint64_t now = platform::clock::now_ms();
  // Only a first look, to refuse an unknown, answered or expired id before any write. The row
  // found is not kept, since the change is made on the store that modify hands over.
  if (!s->find_pending_inbound(a.id, now))
    return knock::refuse("KNOCK_NOT_ANSWERABLE: " + a.id + " is not a pending, unexpired knock");
  // The row is looked up again because the knock may have been answered since the first look.
  // Reusing the same `now` keeps it from expiring between the two lookups.
  auto saved = store::knock::modify([&](store::KnockStore& st) -> qel::Result<bool, std::string> {
    auto* k = st.find_pending_inbound(a.id, now);
    if (!k) return false;
    k->state = store::KnockState::Denied;
    return true;
  });
  if (!saved) return knock::refuse("KNOCK_FAIL: " + saved.error());
  // Unlike an approval, this path sends no receipt or notice, hence the wording.
  print_stdout("denied " + a.id + " — nothing was granted, and they are not told.\n");
  return 0;
}

}  // namespace qel::cli
