// Fuzzes daemon.json as every process reads it: the file record reader, the settings
// with their defaults, the silent loader and the loader that edits refuse on. A record
// read writes back to the same record, and settings saved read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/daemon_config.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/scratch_file.hpp"
#include "platform/fs/fs.hpp"
#include "wire/files/daemon_config.hpp"

namespace qel::fuzz::daemon_json_target {

namespace dc = qel::client::daemon_config;

#define CHECK(c) \
  do {           \
    if (!(c)) std::abort(); \
  } while (0)

QEL_FUZZ_TARGET(daemon_json) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = qel::wire::read_daemon_config_file(text);
  if (file) {
    auto back = qel::wire::read_daemon_config_file(qel::wire::write_daemon_config_file(*file));
    CHECK(back && *back == *file);
  } else {
    CHECK(!file.error().text().empty());
  }

  qel::client::DaemonConfig cfg = dc::parse(text);
  CHECK(file || cfg == qel::client::DaemonConfig{});
  auto again = qel::wire::read_daemon_config_file(qel::wire::write_daemon_config_file(dc::to_file(cfg)));
  CHECK(again && dc::from_file(*again) == cfg);

  auto path = qel::fuzz::put_file("daemon.json", text);
  bool readable = qel::platform::fs::is_utf8(text);
  CHECK(dc::load_at(path) == (readable ? cfg : qel::client::DaemonConfig{}));
  auto edit = dc::load_for_edit(path);
  if (edit)
    CHECK(*edit == cfg);
  else
    CHECK(!edit.error().text.empty());
  return 0;
}

}  // namespace qel::fuzz::daemon_json_target

#undef CHECK
