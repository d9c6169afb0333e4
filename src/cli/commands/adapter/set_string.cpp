// `qel adapter set-string`: set a `[strings]` dot-path on a **local** profile (`<adapter>:<profile>`).
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/commands/adapter/adapter_common.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<AdapterSetString>& verb_form(std::type_identity<AdapterSetString>) {
  static const auto f = argparse::form<AdapterSetString>(
      argparse::cmd("set-string")
          .about("Set a `[strings]` dot-path on a **local** profile (`<adapter>:<profile>`). Sugar over editing "
                 "the overlay file; refuses a shipped profile and a bare option (a local target is required — "
                 "`create-profile` first)"),
      {
          Arg::pos("option", 1, &AdapterSetString::option)
              .required()
              .help("`<adapter>:<profile>` — the local profile to edit"),
          Arg::pos("key", 2, &AdapterSetString::key).required().help("Dot-separated key path into `[strings]`"),
          Arg::pos("value", 3, &AdapterSetString::value).required().help("The string value to store"),
      });
  return f;
}

int verb_run(const AdapterSetString& c, const Invocation&) {
  auto colon = c.option.find(':');
  if (colon == std::string::npos) {
    adapter::err_line("ADAPTER_STRING_NO_TARGET:" + c.option +
                      ": set-string needs a <adapter>:<profile> local target (create-profile first)");
    return 2;
  }
  auto r = runtime::registry::set_string(adapter::adapters_root(), c.option.substr(0, colon),
                                         c.option.substr(colon + 1), c.key, c.value);
  if (!r) {
    adapter::err_line("ADAPTER_STRING_SET_FAIL:" + c.option + ":" + c.key + ": " + r.error().display());
    return 1;
  }
  adapter::err_line("ADAPTER_STRING_SET:" + c.option + ":" + c.key);
  return 0;
}

}  // namespace qel::cli
