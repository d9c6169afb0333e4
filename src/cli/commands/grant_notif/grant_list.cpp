// `qel grant list [agent]`: the grant rows.
#include "cli/core/commands.hpp"
#include "cli/core/verdicts.hpp"
#include "cli/core/output.hpp"
#include "store/trust/grants.hpp"
#include "store/trust/node_key.hpp"
#include "store/trust/access_records.hpp"

#include "cli/core/list_rows.hpp"
#include "proto/json_build.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<GrantList>& verb_form(std::type_identity<GrantList>) {
  static const auto f = argparse::form<GrantList>(argparse::cmd("list").about("List grant rows (all, or one agent's)"),
                                                  {
                                                      Arg::pos("agent", 1, &GrantList::agent),
                                                  });
  return f;
}

int verb_run(const GrantList& g, const Invocation& inv) {
  auto grants = store::grants::load_store();
  if (g.agent) std::erase_if(grants.rows, [&](const store::GrantRow& r) { return r.agent != *g.agent; });
  if (inv.json) {
    auto rows = proto::json::make_array();
    for (const auto& r : grants.rows) proto::json::push(rows, grant_row_json(r));
    auto doc = proto::json::make_object();
    proto::json::set(doc, "grants", std::move(rows));
    print_json(doc);
    return 0;
  }
  if (grants.rows.empty()) {
    print_stdout("no grants (default-deny: ungranted capabilities escalate or refuse)\n");
    return 0;
  }
  std::string out;
  for (const auto& r : grants.rows) out += grant_row_line(r) + "\n";
  print_stdout(out);
  return 0;
}

}  // namespace qel::cli
