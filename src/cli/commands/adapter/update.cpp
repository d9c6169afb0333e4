// `qel adapter update`: update registered adapters that ship from their own GitHub releases.
#include <algorithm>

#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/commands/adapter/adapter_common.hpp"
#include "cli/commands/adapter/release.hpp"
#include "proto/text.hpp"
#include "proto/version.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<AdapterUpdate>& verb_form(std::type_identity<AdapterUpdate>) {
  static const auto f = argparse::form<AdapterUpdate>(
      argparse::cmd("update").about(
          "Update registered adapters that ship from their own GitHub releases: compare each `[update] avenue = "
          "\"gh_release\"` adapter's latest release version against the installed one and, when newer, fetch the "
          "release archive, verify it against the declared signing key if any (else trusting HTTPS + GitHub), and "
          "re-register. With no name, sweeps every gh_release adapter; with a name, updates just that one"),
      {
          Arg::pos("name", 1, &AdapterUpdate::name)
              .help("Adapters to update, comma-separated (all gh_release adapters if omitted). Names are validated "
                    "before anything updates; a registered adapter without a gh_release avenue (e.g. a local-path dev "
                    "registration) is skipped loudly, not failed"),
      });
  return f;
}

namespace adapter {

int cmd_adapter_update(const std::filesystem::path& root, const std::optional<std::string>& names,
                       std::string_view core_version) {
  std::vector<std::string> wanted;
  if (names) {
    std::size_t start = 0;
    for (;;) {
      auto comma = names->find(',', start);
      auto piece = proto::text::trim(std::string_view(*names).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start));
      if (piece.empty()) {
        err_line("ADAPTER_UPDATE_BAD_NAMES:empty adapter name in '" + *names + "'");
        return 2;
      }
      if (std::find(wanted.begin(), wanted.end(), piece) == wanted.end()) wanted.emplace_back(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  auto loaded = runtime::registry::load_all_adapters(root);
  auto is_release = [](const runtime::registry::LoadedAdapter& a) {
    return a.manifest.update && a.manifest.update->avenue == runtime::manifest::UpdateAvenue::GhRelease;
  };
  std::vector<const runtime::registry::LoadedAdapter*> work;
  if (!names) {
    if (std::none_of(loaded.begin(), loaded.end(), is_release)) {
      err_line("no gh_release adapters registered");
      return 0;
    }
    for (const auto& a : loaded) work.push_back(&a);
  } else {
    bool unknown = false;
    for (const auto& n : wanted) {
      auto it = std::find_if(loaded.begin(), loaded.end(), [&](const auto& a) { return a.record.name == n; });
      if (it == loaded.end()) {
        err_line("ADAPTER_UPDATE_UNKNOWN:" + n + ": not a registered adapter");
        unknown = true;
      } else {
        work.push_back(&*it);
      }
    }
    if (unknown) {
      err_line("ADAPTER_UPDATE_ABORTED: unknown adapter name(s) \u2014 nothing was updated");
      return 1;
    }
  }
  using K = UpdateOutcome::Kind;
  std::vector<UpdateOutcome> outcomes;
  for (const auto* a : work) {
    if (!is_release(*a)) {
      err_line("ADAPTER_UPDATE_SKIP:" + a->record.name +
               ": local registration (no [update] avenue = \"gh_release\") \u2014 skipped");
      outcomes.push_back(UpdateOutcome{K::Skipped, {}, {}, {}});
    } else {
      outcomes.push_back(update_release_adapter(root, *a, core_version));
    }
  }
  bool failed = false, refused = false;
  for (std::size_t i = 0; i < work.size(); ++i) {
    const auto& name = work[i]->record.name;
    const auto& o = outcomes[i];
    switch (o.kind) {
      case K::Updated: err_line("ADAPTER_UPDATE_SUMMARY:" + name + ": updated " + o.from + " -> " + o.to); break;
      case K::UpToDate: err_line("ADAPTER_UPDATE_SUMMARY:" + name + ": up to date (" + o.to + ")"); break;
      case K::Skipped:
        err_line("ADAPTER_UPDATE_SUMMARY:" + name + ": skipped (local registration \u2014 no gh_release avenue)");
        break;
      case K::Refused:
        err_line("ADAPTER_UPDATE_SUMMARY:" + name + ": REFUSED (" + o.reason + ")");
        refused = true;
        break;
      case K::Failed:
        err_line("ADAPTER_UPDATE_SUMMARY:" + name + ": FAILED");
        failed = true;
        break;
    }
  }
  return failed ? 1 : refused ? 3 : 0;
}

}  // namespace adapter

int verb_run(const AdapterUpdate& c, const Invocation&) {
  return adapter::cmd_adapter_update(adapter::adapters_root(), c.name, proto::program_version);
}

}  // namespace qel::cli
