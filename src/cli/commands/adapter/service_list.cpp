// `qel adapter service list`: list every registered adapter's declared service and its supervision state.
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/commands/adapter/service_report.hpp"

namespace qel::cli {

const argparse::Form<AdapterServiceList>& verb_form(std::type_identity<AdapterServiceList>) {
  static const auto f = argparse::form<AdapterServiceList>(
      argparse::cmd("list")
          .about(
              "List every registered adapter's declared service and its supervision state: the declared start trigger, "
              "whether it is running, whether an update is holding it, and any relaunch suppression with the captured "
              "startup output behind it")
          .more("The daemon is the only source: it holds the child handles. With no daemon running there is no "
                "answer to give, and none is invented."),
      {});
  return f;
}

int verb_run(const AdapterServiceList&, const Invocation& inv) { return adapter::service_view(std::nullopt, inv.json); }

}  // namespace qel::cli
