// `qel grant list [agent]`: the grant rows.
#include "cli/core/commands.hpp"
#include "cli/core/verdicts.hpp"
#include "cli/core/output.hpp"
#include "store/trust/grants.hpp"
#include "store/trust/node_key.hpp"
#include "store/trust/access_records.hpp"

#include <nlohmann/json.hpp>

#include "proto/json.hpp"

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
    std::string text;
    try {
      auto rows = nlohmann::ordered_json::parse(store::grant_store_text(grants)).at("rows");
      nlohmann::ordered_json doc;
      doc["grants"] = std::move(rows);
      text = proto::json::to_pretty(doc);
    } catch (const std::exception& e) {
      write_one_line(std::string("JSON_ENCODE_FAIL: ") + e.what());
      return 1;
    }
    print_stdout(text + "\n");
    return 0;
  }
  if (grants.rows.empty()) {
    print_stdout("no grants (default-deny: ungranted capabilities escalate or refuse)\n");
    return 0;
  }
  std::string out;
  for (const auto& r : grants.rows)
    out += r.capability + ":" + r.agent + ":" + r.qualifier.value_or("*") + " @ " + r.node + "\n";
  print_stdout(out);
  return 0;
}

}  // namespace qel::cli
