// A serving registry at the bound of its file, on a real daemon on a temporary state
// home: `qel serve list`, text and JSON, shows every entry in the registry's order
// though they take several replies, and an add that would pass the bound is refused in
// words that give it, with nothing kept.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/node_work.hpp"
#include "platform/fs/fs.hpp"
#include "proto/json_codec.hpp"
#include "store/perch/perch.hpp"
#include "store/serving/serving.hpp"
#include "wire/local/serve.hpp"

namespace serve_list_pages_test {

namespace sv = qel::store::serving;

class ServeListPages : public qel::e2e::NodeWorkTest {
 protected:
  ServeListPages() : NodeWorkTest("qel-servelist") {}
};

void add_entry(sv::ServingRegistry& reg, std::size_t i, std::size_t path_len) {
  qel::proto::ServedEntry e;
  char id[64];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", i);
  e.id = id;
  char dir[32];
  std::snprintf(dir, sizeof dir, "/srv/%06zu/", i);
  e.path = dir + std::string(path_len, 'p');
  std::snprintf(dir, sizeof dir, "n%06zu", i);
  e.served_name = dir;
  e.registered_at_ms = 1000;
  reg.name_owners[e.served_name] = sv::NameOwner{e.path, e.kind};
  reg.next_suffix[e.served_name] = 1;
  reg.entries.push_back(std::move(e));
}

// Entries of one size up to a few hundred bytes short of the bound.
sv::ServingRegistry full_registry() {
  constexpr std::size_t kPath = 3500;
  const std::size_t limit = qel::platform::fs::state_file_limit;
  sv::ServingRegistry one, two;
  add_entry(one, 0, kPath);
  add_entry(two, 0, kPath);
  add_entry(two, 1, kPath);
  const std::size_t first = sv::registry_text(one).size();
  const std::size_t each = sv::registry_text(two).size() - first;
  sv::ServingRegistry reg;
  const std::size_t n = (limit - 300 - first) / each + 1;
  for (std::size_t i = 0; i < n; ++i) add_entry(reg, i, kPath);
  // The rest of the room, less what the add below needs, goes to the last entry's path
  // (written twice: in the entry and as its name's owner).
  const std::size_t room = limit - sv::registry_text(reg).size();
  if (room > 300) {
    reg.entries.pop_back();
    reg.name_owners.erase(reg.name_owners.rbegin()->first);
    reg.next_suffix.erase(reg.next_suffix.rbegin()->first);
    add_entry(reg, n - 1, kPath + (room - 300) / 2);
  }
  return reg;
}

TEST_F(ServeListPages, AFullRegistryIsListedWholeAndRefusesMoreInWords) {
  const auto reg = full_registry();
  const std::size_t size = sv::registry_text(reg).size();
  ASSERT_LE(size, qel::platform::fs::state_file_limit);
  ASSERT_GT(size, qel::platform::fs::state_file_limit - 400);
  std::size_t json_bytes = 0;
  for (const auto& e : reg.entries) json_bytes += qel::proto::json::to_compact_record(e).size();
  ASSERT_GT(json_bytes, qel::wire::serve::kListPageBytes);  // two replies at least
  auto saved = sv::save_registry(reg, qel::store::perch::serve_registry_path_in(t_.home));
  ASSERT_TRUE(saved) << saved.error().text;

  auto json = qel({"--json", "serve", "list"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto rows = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(rows.is_array()) << json.out.substr(0, 200);
  ASSERT_EQ(rows.size(), reg.entries.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["id"], reg.entries[i].id) << i;
    EXPECT_EQ(rows[i]["path"], reg.entries[i].path) << i;
  }

  auto ids_of = [](const std::string& out) {
    std::vector<std::string> ids;
    for (std::size_t at = 0; (at = out.find(" [", at)) != std::string::npos;) {
      const auto end = out.find("]\n", at);
      if (end == std::string::npos) break;
      ids.push_back(out.substr(at + 2, end - at - 2));
      at = end;
    }
    return ids;
  };
  auto text = qel({"serve", "list"});
  ASSERT_EQ(text.code, 0) << text.err;
  const auto ids = ids_of(text.out);
  ASSERT_EQ(ids.size(), reg.entries.size());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], reg.entries[i].id) << i;

  // One more would pass the bound, which entries fill: refused, and the registry is as it was.
  std::ofstream(work_ / "one-more.txt") << "x";
  auto more = qel({"serve", "add", "one-more.txt"});
  EXPECT_EQ(more.code, 1);
  EXPECT_EQ(more.err, "SERVE_REGISTRY_FULL: the entries served now fill the serving registry's bound of 4 MiB \u2014 "
                      "nothing was served; remove entries no longer needed (`qel serve rm`), then try again\n");
  EXPECT_EQ(ids_of(qel({"serve", "list"}).out), ids);
  // Once an entry is removed there is room again.
  ASSERT_EQ(qel({"serve", "rm", reg.entries[0].id}).code, 0);
  auto again = qel({"serve", "add", "one-more.txt"});
  EXPECT_EQ(again.code, 0) << again.err;
}

}  // namespace serve_list_pages_test
