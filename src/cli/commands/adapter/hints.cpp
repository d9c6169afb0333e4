// `qel adapter hints`: print a registered adapter's declared `[[hints]]`.
#include "cli/commands/adapter/adapter_args.hpp"
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/core/json_records.hpp"
#include "cli/commands/adapter/adapter_common.hpp"
#include "proto/json_build.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<AdapterHints>& verb_form(std::type_identity<AdapterHints>) {
  static const auto f = argparse::form<AdapterHints>(
      argparse::cmd("hints").about(
          "Print a registered adapter's declared `[[hints]]` — for each, the keywords that fire it and the text it "
          "surfaces. This is the command a shell-hint teaser names: the teaser tells an agent that a hint exists, "
          "and this shows the text without instantiating anything. Resolves the option's merged view, so a "
          "profile's overlay is what prints"),
      {Arg::pos("option", 1, &AdapterHints::option).required().help(adapter::option_help)});
  return f;
}

int verb_run(const AdapterHints& c, const Invocation& inv) {
  // The option is resolved with its profile, so `foo:bar` lists the hints as they stand after the
  // overlay and not those of the bare adapter.
  auto a = runtime::registry::resolve_adapter_spec(adapter::adapters_root(), c.option);
  if (!a) {
    adapter::err_line("ADAPTER_HINTS_FAIL:" + c.option + ": " + a.error().display());
    return 1;
  }
  if (!inv.json) {
    // An adapter that declares no hints prints nothing here and still succeeds.
    for (const auto& h : a->manifest.hints) {
      std::string kw;
      // The separator goes before each keyword but the first, so `git` and `push` give `[git,
      // push]`.
      for (const auto& k : h.keywords) kw += (kw.empty() ? "" : ", ") + k;
      adapter::out_line("[" + kw + "] " + h.text);
    }
    return 0;
  }
  using namespace proto::json;
  std::vector<AdapterHintJson> hints;
  // The JSON form also carries `regex`, which the text form leaves out, so the two outputs do not
  // hold the same data.
  for (const auto& h : a->manifest.hints) hints.push_back({h.keywords, h.text, h.regex});
  JsonValue doc = make_object();
  set(doc, "adapter", make_string(c.option));
  set(doc, "hints", json_array(hints));
  // The exit code comes from the printing step, so a document that could not be printed does not
  // count as success.
  return adapter::print_json_or_fail(doc);
}

}  // namespace qel::cli
