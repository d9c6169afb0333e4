// `qel adapter delete-profile`: delete a **local** profile.
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/commands/adapter/adapter_common.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<AdapterDeleteProfile>& verb_form(std::type_identity<AdapterDeleteProfile>) {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const auto f = argparse::form<AdapterDeleteProfile>(
      argparse::cmd("delete-profile")
          .about("Delete a **local** profile. Refuses a shipped profile name (adapter-owned, immutable) and "
                 "errors if no local file exists"),
      {
          Arg::pos("adapter", 1, &AdapterDeleteProfile::adapter).required(),
          Arg::pos("name", 2, &AdapterDeleteProfile::name),
      });
  return f;
}

int verb_run(const AdapterDeleteProfile& c, const Invocation&) {
  // The profile may come as a second word or inside a composite first one. From here on only the
  // resolved pair is used, not `c.adapter`, which may still hold both parts.
  auto target = adapter::profile_target("delete-profile", c.adapter, c.name);
  // Exit code 2 separates a target that could not be worked out from a deletion that failed, which
  // gives 1.
  if (!target) return 2;
  const auto& [name_of_adapter, name] = *target;
  auto r = runtime::registry::delete_local_profile(adapter::adapters_root(), name_of_adapter, name);
  if (!r) {
    adapter::err_line("ADAPTER_PROFILE_DELETE_FAIL:" + name_of_adapter + ":" + name + ": " + r.error().display());
    return 1;
  }
  adapter::err_line("ADAPTER_PROFILE_DELETED:" + name_of_adapter + ":" + name);
  return 0;
}

}  // namespace qel::cli
