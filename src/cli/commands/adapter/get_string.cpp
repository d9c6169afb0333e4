// `qel adapter get-string`: read a `[strings]` dot-path from an option's merged view.
#include "cli/commands/adapter/adapter_args.hpp"
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/commands/adapter/adapter_common.hpp"
#include "cli/core/output.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<AdapterGetString>& verb_form(std::type_identity<AdapterGetString>) {
  static const auto f = argparse::form<AdapterGetString>(
      argparse::cmd("get-string")
          .about("Read a `[strings]` dot-path from an adapter option's merged view (`<adapter>[:profile] "
                 "<key.path>`). Resolves through the profile overlay like every other consumer; prints the value "
                 "(strings raw, else JSON). Exit 1 if the key is unset. Strings are **data** — never executed"),
      {
          Arg::pos("option", 1, &AdapterGetString::option).required().help(adapter::option_help),
          Arg::pos("key", 2, &AdapterGetString::key)
              .required()
              .help("Dot-separated key path into `[strings]` (e.g. `hook.additionalContext`)"),
      });
  return f;
}

// Standard output carries the value alone, while messages go through `err_line`, so a script can
// capture the value and test the exit code.
int verb_run(const AdapterGetString& c, const Invocation&) {
  // The result has two layers: the outer one fails when the lookup itself fails, the inner one is
  // empty when the lookup worked but the key has no value.
  auto v = runtime::registry::get_string(adapter::adapters_root(), c.option, c.key);
  if (!v) {
    adapter::err_line("ADAPTER_STRING_FAIL:" + c.option + ": " + v.error().display());
    return 1;
  }
  // Also exit code 1, but with its own prefix, so an unset key can be told from an option that did
  // not resolve.
  if (!*v) {
    adapter::err_line("ADAPTER_STRING_UNSET:" + c.option + ": no value at '" + c.key + "'");
    return 1;
  }
  // Strings are data: printed as they are, for the hook that reads them, never run.
  if ((*v)->kind() == runtime::toml_tree::Kind::String) {
    print_stdout((*v)->as_string() + "\n");
    return 0;
  }
  std::string text;
  try {
    // Values other than strings are written as JSON on one line, so a TOML `true` comes out as
    // `true`. Strings have already returned above, without quotes.
    text = proto::json::to_compact(adapter::toml_value_to_json(**v));
  } catch (const std::exception&) {
    text.clear();
  }
  adapter::out_line(text);
  return 0;
}

}  // namespace qel::cli
