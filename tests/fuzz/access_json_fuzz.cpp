// Fuzzes access.json, the trust store that the command line and the daemon both
// change: the reader on the file (with the fold of legacy entries) and the stored
// form, which must read back as the same store; and a few of the decisions made
// from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "fuzz/scratch_file.hpp"
#include "store/access/access.hpp"
#include "store/access/access_records.hpp"

namespace qel::fuzz::access_json_target {

namespace access = qel::store::access;

#define CHECK(c) \
  do {           \
    if (!(c)) std::abort(); \
  } while (0)

QEL_FUZZ_TARGET(access_json) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qel::store::parse_access_store(text);
  if (!parsed) CHECK(!parsed.error().text().empty());

  auto path = qel::fuzz::put_file("access.json", text);
  auto store = access::read_store_at(path);
  if (!store) {
    CHECK(!store.error().text().empty());
    return 0;
  }
  CHECK(parsed);
  auto written = qel::store::access_store_text(*store);
  auto back = qel::store::parse_access_store(written);
  CHECK(back);
  access::fold_legacy_entries(*back);
  CHECK(*back == *store);
  CHECK(qel::store::access_store_text(*back) == written);

  for (const auto& acl : store->endpoints) {
    CHECK(access::find_acl(*store, acl.endpoint) != nullptr);
    (void)access::posture_closes(*store, acl.endpoint, "msg");
  }
  (void)access::node_surface_mode(*store, "msg");
  return 0;
}

}  // namespace qel::fuzz::access_json_target

#undef CHECK
