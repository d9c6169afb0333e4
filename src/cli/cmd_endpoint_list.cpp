#include "cli/cmd_endpoint_list.hpp"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli/cmd_endpoint_helpers.hpp"
#include "cli/helpfmt.hpp"
#include "cli/output.hpp"
#include "cli/roster_identity.hpp"
#include "live/registry.hpp"
#include "proto/json.hpp"
#include "store/info_json.hpp"
#include "store/perch.hpp"
#include "store/subnet.hpp"

namespace qel::cli {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

std::string flags_text(const PerchRow& p) {
  std::string s = p.endpoint_type + "  ready=" + (p.ready ? "true" : "false") + " alive=" + (p.alive ? "true" : "false");
  if (p.unbound) s += "  UNBOUND";
  return s;
}

const PerchRow* find_perch(const std::vector<PerchRow>& perches, const std::string& id) {
  for (const auto& p : perches)
    if (p.id == id) return &p;
  return nullptr;
}

ojson opt(const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); }

}  // namespace

std::vector<PerchRow> enumerate_perches() {
  std::vector<PerchRow> rows;
  const auto vunery = store::perch::vunery_dir();
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(vunery, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    if (it->is_directory(dec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const auto dir = store::perch::endpoint_dir(name);
    PerchRow p;
    p.id = name;
    auto value = store::info_json::read_value(dir);
    if (value.kind == store::info_json::ValueRead::Kind::Unreadable) {
      p.endpoint_type = "corrupt";
    } else if (auto rec = store::info_json::read(dir)) {
      p.endpoint_type = rec->state;
    } else if (value.kind == store::info_json::ValueRead::Kind::Value) {
      p.endpoint_type = "corrupt";
    }
    p.address = live::registry::lookup_address(name, vunery);
    std::error_code mec;
    p.ready = fs::exists(store::perch::ready_marker_path(name), mec);
    p.unbound = store::info_json::is_unbound(dir);
    auto status = store::info_json::read_status(dir);
    p.alive = status ? *status == "online" : store::info_json::is_live(dir);
    rows.push_back(std::move(p));
  }
  return rows;
}

int cmd_endpoint_list(const std::optional<std::string>& subnet, bool detail, bool show_all, bool workers, bool json) {
  auto store_rec = store::subnet::load_store();
  std::vector<std::string> subnets;
  for (const auto& s : store_rec.subnets) subnets.push_back(s.name);
  if (subnet) {
    if (std::find(subnets.begin(), subnets.end(), *subnet) == subnets.end()) {
      print_stderr("NO_SUCH_SUBNET:" + *subnet + "\n");
      return 2;
    }
    subnets = {*subnet};
  }
  auto self_id = roster::roster_identity();

  if (json) {
    auto perches = enumerate_perches();
    ojson doc = ojson::object();
    if (self_id) {
      const PerchRow* p = find_perch(perches, *self_id);
      auto rec = store::info_json::read(store::perch::endpoint_dir(*self_id));
      ojson s = ojson::object();
      s["id"] = *self_id;
      s["status"] = p ? ojson(p->endpoint_type) : ojson(nullptr);
      s["ready"] = p ? ojson(p->ready) : ojson(nullptr);
      s["alive"] = p ? ojson(p->alive) : ojson(nullptr);
      s["unbound"] = p ? p->unbound : false;
      s["description"] = rec ? opt(rec->resources) : ojson(nullptr);
      if (rec && rec->psyche_host_error) {
        const auto& e = *rec->psyche_host_error;
        s["psyche_host_error"] = e.reason + " (" + std::to_string(e.attempts) + " attempt" +
                                 (e.attempts == 1 ? "" : "s") + "; " + e.ts + ")";
      } else {
        s["psyche_host_error"] = nullptr;
      }
      if (rec && rec->translation_fault) s["translation_fault"] = *rec->translation_fault;
      if (rec && rec->host_error) s["host_error"] = *rec->host_error;
      if (auto d = commune_drop_dir(rec)) s["drop_dir"] = *d;
      doc["self"] = s;
    } else {
      doc["self"] = nullptr;
    }
    ojson groups = ojson::array();
    for (const auto& name : subnets) groups.push_back(ojson{{"name", name}, {"endpoints", ojson::array()}});
    doc["subnets"] = groups;
    ojson local = ojson::array();
    for (const auto& p : perches) {
      if (p.endpoint_type == "worker" && !workers) continue;
      ojson r = ojson::object();
      r["id"] = p.id;
      r["state"] = p.endpoint_type;
      r["address"] = opt(p.address);
      r["ready"] = p.ready;
      r["alive"] = p.alive;
      r["unbound"] = p.unbound;
      auto rec = store::info_json::read(store::perch::endpoint_dir(p.id));
      if (rec && rec->host_error) r["host_error"] = *rec->host_error;
      if (auto d = commune_drop_dir(rec)) r["drop_dir"] = *d;
      local.push_back(r);
    }
    doc["local"] = local;
    doc["unlisted"] = ojson::array();
    std::string text;
    try {
      text = proto::json::to_pretty(doc);
    } catch (const std::exception& e) {
      write_one_line(std::string("JSON_ENCODE_FAIL: ") + e.what());
      return 1;
    }
    print_stdout(text + "\n");
    return 0;
  }

  const std::string node = self_node_display();
  if (self_id) {
    auto perches = enumerate_perches();
    const PerchRow* p = find_perch(perches, *self_id);
    auto rec = store::info_json::read(store::perch::endpoint_dir(*self_id));
    HostStatus s;
    s.id = *self_id;
    s.state = p ? flags_text(*p) : "(no local perch)";
    s.self_node = node;
    if (rec) {
      s.description = rec->resources;
      s.translation_fault = rec->translation_fault;
      s.host_error = rec->host_error;
      s.psyche_host_error = rec->psyche_host_error;
    }
    s.drop_dir = commune_drop_dir(rec);
    print_stdout(print_endpoint_host_status(s) + "\n");
  }

  std::vector<ListRow> rows;
  for (const auto& p : enumerate_perches()) {
    if (p.endpoint_type == "worker" && !workers) continue;
    rows.push_back(local_list_row(p, store::info_json::read(store::perch::endpoint_dir(p.id)), std::nullopt));
  }
  const bool colour = stdout_color_enabled();
  std::string view = paint("This node: " + node, "36", colour) + "\n";
  if (!subnets.empty()) {
    std::string names;
    for (const auto& n : subnets) names += (names.empty() ? "" : ", ") + n;
    view += paint("  Joined subnets: " + names, "90", colour) + "\n";
  }
  auto ordered = order_list_rows(std::move(rows), show_all);
  if (!ordered.shown.empty())
    view += render_list_rows(ordered.shown, detail, colour);
  else if (ordered.hidden == 0)
    view += "  (no local perches)\n";
  view += print_list_totals(ordered.shown.size(), ordered.hidden, colour);
  print_stdout(view);
  return 0;
}

}  // namespace qel::cli
