// `qel adapter list`: the registered adapters, each with its profiles.
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

const argparse::Form<AdapterList>& verb_form(std::type_identity<AdapterList>) {
  static const auto f = argparse::form<AdapterList>(
      argparse::cmd("list").about(
          "List registered adapters (active and soft-deregistered), each followed by its shipped + local profiles "
          "as composite options"),
      {});
  return f;
}

int verb_run(const AdapterList&, const Invocation&) { return not_provided_yet("adapter list"); }

}  // namespace qel::cli
