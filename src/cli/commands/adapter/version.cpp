// `qel adapter version`: print a registered adapter's declared version.
#include "cli/commands/adapter/adapter_args.hpp"
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/commands/adapter/adapter_common.hpp"
#include "proto/json_build.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<AdapterVersion>& verb_form(std::type_identity<AdapterVersion>) {
  static const auto f = argparse::form<AdapterVersion>(
      argparse::cmd("version").about(
          "Print a registered adapter's declared version — the `[adapter].version` from its manifest. Resolves the "
          "option's merged view like the other adapter commands; exit 1 if the adapter is not registered"),
      {Arg::pos("option", 1, &AdapterVersion::option).required().help(adapter::option_help)});
  return f;
}

int verb_run(const AdapterVersion& c, const Invocation& inv) {
  auto a = runtime::registry::resolve_adapter_spec(adapter::adapters_root(), c.option);
  if (!a) {
    adapter::err_line("ADAPTER_VERSION_FAIL:" + c.option + ": " + a.error().display());
    return 1;
  }
  if (!inv.json) {
    adapter::out_line(a->manifest.adapter.version);
    return 0;
  }
  using namespace proto::json;
  JsonValue o = make_object();
  set(o, "adapter", make_string(c.option));
  set(o, "version", make_string(a->manifest.adapter.version));
  return adapter::print_json_or_fail(o);
}

}  // namespace qel::cli
