// `qel adapter delete-profile`: delete a **local** profile.
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<AdapterDeleteProfile>& verb_form(std::type_identity<AdapterDeleteProfile>) {
  static const auto f = argparse::form<AdapterDeleteProfile>(
      argparse::cmd("delete-profile")
          .about("Delete a **local** profile. Refuses a shipped profile name (adapter-owned, immutable) and "
                 "errors if no local file exists"),
      {
          Arg::pos("adapter", 1, &AdapterDeleteProfile::adapter).required(),
          Arg::pos("name", 2, &AdapterDeleteProfile::name).required(),
      });
  return f;
}

int verb_run(const AdapterDeleteProfile&, const Invocation&) { return not_provided_yet("adapter delete-profile"); }

}  // namespace qel::cli
