// Fuzzes roster.json, which pairing and the subnet sync write from what peers send:
// the reader on the file never fails, and the stored form reads back as the same
// roster.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "fuzz/scratch_file.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet_records.hpp"

namespace qel::fuzz::roster_json_target {

#define CHECK(c) \
  do {           \
    if (!(c)) std::abort(); \
  } while (0)

QEL_FUZZ_TARGET(roster_json) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qel::store::parse_roster_store(text);
  if (!parsed) CHECK(!parsed.error().text().empty());

  auto path = qel::fuzz::put_file("roster.json", text);
  qel::store::RosterStore store = qel::store::roster::read_at(path);
  auto same = [](const qel::store::RosterStore& a, const qel::store::RosterStore& b) {
    return a.members == b.members && a.tombstones == b.tombstones;
  };
  if (parsed) CHECK(same(store, *parsed));
  else CHECK(store.members.empty() && store.tombstones.empty());

  auto back = qel::store::parse_roster_store(qel::store::roster_store_text(store));
  CHECK(back && same(*back, store));
  for (const auto& m : store.members) {
    CHECK(store.find_member(m.subnet, m.pubkey_hex) != nullptr);
    CHECK(store.member_index(m.subnet, m.pubkey_hex).has_value() != store.is_tombstoned(m.subnet, m.pubkey_hex));
  }
  return 0;
}

}  // namespace qel::fuzz::roster_json_target

#undef CHECK
