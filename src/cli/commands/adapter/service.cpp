// `qel adapter service`: the adapter's resident service, one of its verbs listed once
// by `AdapterServiceCommand`.
#include "cli/commands/adapter/defs_adapter.hpp"
#include "platform/result.hpp"

namespace qel::cli {

const argparse::Form<AdapterService>& verb_form(std::type_identity<AdapterService>) {
  static const auto f = argparse::form<AdapterService>(
      argparse::cmd("service")
          .subcommands(argparse::SubMode::Required)
          .about("The adapter's resident service: the background process qel's daemon supervises on the "
                 "adapter's behalf when its manifest declares a `[service]` section. Read-only — `list` and "
                 "`status` report what the daemon is supervising and never change it")
          .more("(Distinct from `qel node`'s \"service\" wording, which means the OS service manager hosting "
                "the qel daemon itself.)"),
      {});
  return f;
}

// The service group is required: its reader runs without a name test.
qel::Result<AdapterService, argparse::ParseError> verb_read(std::type_identity<AdapterService>,
                                                              argparse::Matches& m) {
  QEL_TRY(action, parse_adapter_service_command(m));
  return AdapterService{std::move(action)};
}

int verb_run(const AdapterService& s, const Invocation& inv) { return run_verb(s.action, inv); }

qel::Result<AdapterServiceCommand, argparse::ParseError> parse_adapter_service_command(argparse::Matches& m) {
  return read_group<AdapterServiceCommand>(m);
}

}  // namespace qel::cli
