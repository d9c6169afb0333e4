// Fuzzes an endpoint's info.json, which the process that speaks for the endpoint
// writes and every other process reads without a lock: the record reader on the file,
// the lenient status and pid readers, the liveness rules; and the stored form, which
// must read back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "fuzz/scratch_file.hpp"
#include "platform/fs/fs.hpp"
#include "store/perch/info_json.hpp"

namespace qel::fuzz::info_json_target {

namespace info_json = qel::store::info_json;

#define CHECK(c) \
  do {           \
    if (!(c)) std::abort(); \
  } while (0)

QEL_FUZZ_TARGET(info_json) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rec = info_json::parse(text);
  if (rec) {
    auto back = info_json::parse(info_json::to_stored(*rec));
    CHECK(back && *back == *rec);
  } else {
    CHECK(!rec.error().text().empty());
  }

  const auto& dir = qel::fuzz::scratch_dir();
  qel::fuzz::put_file("info.json", text);
  auto read = info_json::read(dir);
  CHECK(read.has_value() == (rec.has_value() && qel::platform::fs::is_utf8(text)));
  if (read) CHECK(*read == *rec);
  (void)info_json::read_value(dir);
  (void)info_json::read_status(dir);
  (void)info_json::read_pid(dir);
  (void)info_json::is_unbound(dir);
  (void)info_json::is_live(dir);
  return 0;
}

}  // namespace qel::fuzz::info_json_target

#undef CHECK
