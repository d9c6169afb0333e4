// What a machine lists of one node's endpoints in lab, read without keeping a listing of
// thousands in the transcript, and commands run on a machine four at a time, each
// answered on its own: for the tests that fill a subnet's registry to its bound.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "e2e/mesh/mesh_daemons.hpp"

namespace qel::e2e {

// `n`'s listing (`--json endpoint list` with `more`): the endpoints of `node` in lab,
// each with the description shown (empty when none).
inline std::map<std::string, std::string> lab_listing_of(const MeshNode& n, const std::string& node,
                                                         const std::vector<std::string>& more = {}) {
  std::vector<std::string> args{"--json", "endpoint", "list"};
  args.insert(args.end(), more.begin(), more.end());
  auto o = n.command(std::move(args));
  o.env["NO_COLOR"] = "1";
  auto listed = run_child(o, {std::nullopt, true, true}, std::chrono::seconds(120));
  auto j = nlohmann::json::parse(listed.out, nullptr, false);
  std::map<std::string, std::string> out;
  if (!j.is_object()) return out;
  for (const auto& g : j.value("subnets", nlohmann::json::array()))
    for (const auto& e : g.value("endpoints", nlohmann::json::array()))
      if (g.value("name", "") == "lab" && e.value("node", "") == node) {
        const auto d = e.find("resources");
        out[e.value("id", "")] = d != e.end() && d->is_string() ? d->get<std::string>() : "";
      }
  return out;
}

// `commands` run four at a time through `run`; the answers in their order.
inline std::vector<Ran> four_at_a_time(const std::vector<std::vector<std::string>>& commands,
                                       const std::function<Ran(const std::vector<std::string>&)>& run) {
  std::vector<Ran> out;
  for (std::size_t i = 0; i < commands.size(); i += 4) {
    std::vector<std::future<Ran>> running;
    for (std::size_t j = i; j < std::min(i + 4, commands.size()); ++j)
      running.push_back(std::async(std::launch::async, [&, j] { return run(commands[j]); }));
    for (auto& f : running) out.push_back(f.get());
  }
  return out;
}

}  // namespace qel::e2e
