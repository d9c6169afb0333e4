// `qel endpoint monic clone`: copy monics from another endpoint's mind.
#include "cli/commands/endpoint/defs_endpoint_monic.hpp"
#include "cli/core/output.hpp"
#include "proto/json_build.hpp"
#include "store/context/monic.hpp"

namespace qel::cli {

using argparse::Arg;

// Copies one monic or all of them from one endpoint to another and reports the result per id.
// verb_run finds the destination and opens the store, and clone_monics does the copying and says
// for each id whether an existing record was kept. Those ids are then split into copied and kept,
// which both the JSON and the text output are built from.
const argparse::Form<MonicClone>& verb_form(std::type_identity<MonicClone>) {
  static const auto f = argparse::form<MonicClone>(
      argparse::cmd("clone")
          .about("Copy monics from another endpoint's mind into this one")
          .more("Name a monic id to copy one, or `--all` for every one the source holds. A record the destination "
                "already holds is KEPT and reported, never silently replaced — pass `--overwrite` to replace it "
                "deliberately. Copies are marked as inherited, so the destination can tell its own monics from the "
                "ones it was given."),
      {
          Arg::pos("target", 1, &MonicClone::target)
              .required_unless_any({"all"})
              .help("The one monic id to copy (omit with --all)"),
          Arg::flag("all", &MonicClone::all).conflicts({"target"}).help("Copy every monic the source holds"),
          Arg::opt("from", &MonicClone::from).required().help("The endpoint to copy FROM"),
          Arg::opt("to", &MonicClone::to).help("The endpoint to copy INTO (auto-detected from the session if omitted)"),
          Arg::flag("overwrite", &MonicClone::overwrite).help("Replace destination records instead of keeping them"),
      });
  return f;
}

// Kept records are not a failure: a run that copies nothing because every id was already held
// still returns 0. Code 1 means that the owner, the store or the clone itself failed.
int verb_run(const MonicClone& c, const Invocation& inv) {
  // Only the destination goes through monic_owner, which gets an empty value when --to is left
  // out. The source must be named.
  auto to = monic_owner(c.to);
  if (!to) return 1;
  auto store = monic_store();
  if (!store) return 1;
  // An empty id stands for every monic of the source, so --all is passed on as nullopt.
  auto done = store::monic::clone_monics(*store, c.from, *to, c.all ? std::nullopt : c.target, c.overwrite);
  if (!done) {
    proto::oneline::emit("MONIC_FAIL: clone " + c.from + " -> " + *to + ": " + done.error().text);
    return 1;
  }
  std::vector<std::string> copied, kept;
  // The flag in each pair picks the list: results (a, false) and (b, true) put a in copied and b
  // in kept, and each list keeps the order of the results.
  for (const auto& [id, was_kept] : *done) (was_kept ? kept : copied).push_back(id);
  // Both arrays are written even when empty, so a reader of the JSON finds the same four keys
  // every time.
  if (inv.json) {
    namespace json = proto::json;
    auto ids = [](const std::vector<std::string>& v) {
      auto a = json::make_array();
      for (const auto& id : v) json::push(a, json::make_string(id));
      return a;
    };
    auto doc = json::make_object();
    json::set(doc, "from", json::make_string(c.from));
    json::set(doc, "to", json::make_string(*to));
    json::set(doc, "copied", ids(copied));
    json::set(doc, "kept_existing", ids(kept));
    print_stdout(json_text(doc) + "\n");
    return 0;
  }
  std::string out;
  // Each group is printed only if it has entries, so a mixed result shows both paragraphs, copied
  // ones first.
  if (!copied.empty()) {
    out += *to + " inherited " + std::to_string(copied.size()) + " monic(s) from " + c.from + ", marked as inherited:\n";
    for (const auto& id : copied) out += "  " + id + "\n";
  }
  if (!kept.empty()) {
    out += *to + " already held " + std::to_string(kept.size()) +
           " monic(s) under those ids, kept as-is (--overwrite replaces them):\n";
    for (const auto& id : kept) out += "  " + id + "\n";
  }
  // Without this case the output would be empty, since neither group above added anything.
  if (copied.empty() && kept.empty()) out = c.from + " holds no monic to copy — " + *to + " is unchanged.\n";
  print_stdout(out);
  return 0;
}

}  // namespace qel::cli
