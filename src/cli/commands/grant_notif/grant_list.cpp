// `qel grant list [agent]`: the grant rows.
#include "cli/core/commands.hpp"
#include "cli/core/output.hpp"
#include "cli/core/json_records.hpp"
#include "store/trust/grants.hpp"
#include "store/identity/node_key.hpp"
#include "store/access/access_records.hpp"


#include "proto/json.hpp"

namespace qel::cli {

using argparse::Arg;

// Loads the grant store, narrows it to one agent when asked, and prints the rows as a JSON
// document or as one text line each. It is read-only: the store is never saved here.
const argparse::Form<GrantList>& verb_form(std::type_identity<GrantList>) {
  static const auto f = argparse::form<GrantList>(argparse::cmd("list").about("List grant rows (all, or one agent's)"),
                                                  {
                                                      Arg::pos("agent", 1, &GrantList::agent),
                                                  });
  return f;
}

int verb_run(const GrantList& g, const Invocation& inv) {
  auto grants = store::grants::load_store();
  // Drops rows from the loaded copy alone, by exact agent match, so an agent without grants leads
  // to the empty case below.
  if (g.agent) std::erase_if(grants.rows, [&](const store::GrantRow& r) { return r.agent != *g.agent; });
  // Comes before the empty check so that JSON readers get a document with a "grants" member even
  // when no row is left.
  if (inv.json) {
    auto doc = proto::json::make_object();
    proto::json::set(doc, "grants", json_array(grants.rows));
    print_json(doc);
    return 0;
  }
  if (grants.rows.empty()) {
    print_stdout("no grants (default-deny: ungranted capabilities escalate or refuse)\n");
    return 0;
  }
  std::string out;
  // The line break is added outside shown_text, so it ends the row without passing through that
  // function.
  for (const auto& r : grants.rows)
    out += shown_text(r.capability + ":" + r.agent + ":" + r.qualifier.value_or("*") + " @ " + r.node) + "\n";
  print_stdout(out);
  return 0;
}

}  // namespace qel::cli
