// `qel adapter service status`: report one adapter option's service state.
#include "cli/commands/adapter/adapter_args.hpp"
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/commands/adapter/service_report.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<AdapterServiceStatus>& verb_form(std::type_identity<AdapterServiceStatus>) {
  static const auto f = argparse::form<AdapterServiceStatus>(
      argparse::cmd("status").about(
          "Report one adapter option's service state (`<adapter>` or `<adapter>:<profile>`). Exit 1 if nothing "
          "declares or supervises it"),
      {Arg::pos("option", 1, &AdapterServiceStatus::option).required().help(adapter::option_help)});
  return f;
}

int verb_run(const AdapterServiceStatus& c, const Invocation& inv) { return adapter::service_view(c.option, inv.json); }

}  // namespace qel::cli
