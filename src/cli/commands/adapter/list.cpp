// `qel adapter list`: the registered adapters, each with its profiles.
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/core/enum_names.hpp"
#include "cli/core/json_records.hpp"
#include "cli/commands/adapter/adapter_common.hpp"
#include "proto/json_build.hpp"

namespace qel::cli {

const argparse::Form<AdapterList>& verb_form(std::type_identity<AdapterList>) {
  static const auto f = argparse::form<AdapterList>(
      argparse::cmd("list").about(
          "List registered adapters (active and soft-deregistered), each followed by its shipped + local profiles "
          "as composite options"),
      {});
  return f;
}

int verb_run(const AdapterList&, const Invocation& inv) {
  namespace reg = runtime::registry;
  using namespace proto::json;
  const auto root = adapter::adapters_root();
  std::vector<reg::UnreadableRecord> unreadable;
  // Records that could not be read are put in the second argument and are missing from the
  // returned list. They are needed again below to word the message for an empty list.
  auto records = reg::list_records(root, &unreadable);
  // A record that cannot be read hides its adapter: say so rather than leave it out unsaid.
  for (const auto& u : unreadable)
    adapter::err_line("ADAPTER_RECORD_UNREADABLE:" + u.name + " \u2014 " + u.error.display() +
                      "; the adapter is left out until its record.toml is a readable file again");
  // A manifest that cannot be read leaves its adapter listed but of no use: said the same way.
  std::vector<std::optional<reg::Manifest>> manifests;
  // Adds one entry to `manifests` for each record, so index i means the same adapter in both
  // lists, as the loops below require.
  for (const auto& r : records) {
    auto m = reg::load_adapter_manifest(root, r);
    if (!m)
      adapter::err_line("ADAPTER_MANIFEST_UNREADABLE:" + r.name + " \u2014 " + m.error().display() +
                        "; the adapter is listed, but nothing uses it until its manifest.toml is a readable file "
                        "again");
    // A failed load still adds an empty entry. Skipping it would shift every later manifest onto
    // the wrong adapter.
    manifests.push_back(m ? std::optional<reg::Manifest>(std::move(*m)) : std::nullopt);
  }
  auto kind = [](const reg::AdapterRecord& r) { return std::string(display_name(r.kind)); };
  auto mode = [](const reg::AdapterRecord& r) { return std::string(display_name(r.mode)); };
  // The warnings above have already gone out by now, in both output forms. The JSON items hold the
  // record data and the version, but no profiles.
  if (inv.json) {
    std::vector<AdapterJson> items;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& r = records[i];
      const auto& m = manifests[i];
      // The version comes from the manifest, so it is absent where that could not be loaded, while
      // the rest comes from the record.
      items.push_back({r.name, kind(r), mode(r), m ? std::optional<std::string>(m->adapter.version) : std::nullopt,
                       r.source_dir, r.active});
    }
    JsonValue doc = make_object();
    set(doc, "adapters", json_array(items));
    return adapter::print_json_or_fail(doc);
  }
  // An empty list has two causes that must not sound alike: nothing is registered, or every
  // registered record was unreadable. Both end with exit code 0.
  if (records.empty()) {
    if (unreadable.empty()) adapter::out_line("no adapters registered");
    else
      adapter::out_line("no adapter listed: " + std::to_string(unreadable.size()) +
                        " registered adapter(s) named above could not be read — make each record.toml a readable "
                        "file again, then run `qel adapter list`");
    return 0;
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    adapter::out_line(r.name + ": " + kind(r) + " " + mode(r) + " " + (r.active ? "active" : "deregistered") +
                      " (from " + r.source_dir + ")");
    // Shipped profiles are declared in the manifest, so none are listed when it could not be
    // loaded.
    if (const auto& m = manifests[i])
      for (const auto& [p, overlay] : m->profiles) adapter::out_line("  " + r.name + ":" + p + " (shipped)");
    // Local profiles are looked up by adapter name under the registry root, so they are listed
    // even without a manifest. A profile `bar` of `foo` shows as `foo:bar (local)`.
    for (const auto& p : reg::list_local_profiles(root, r.name)) adapter::out_line("  " + r.name + ":" + p + " (local)");
  }
  return 0;
}

}  // namespace qel::cli
