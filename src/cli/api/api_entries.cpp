#include "cli/api/api_entries.hpp"

#include "cli/core/output.hpp"
#include "platform/fs.hpp"
#include "platform/term_raw.hpp"
#include "proto/text.hpp"
#include "store/home/perch.hpp"

namespace qel::cli::api {

int capability(const runtime::manifest::Manifest* manifest) {
  if (!manifest) {
    write_one_line("NO_MANIFEST: capability needs --manifest");
    return 1;
  }
  std::string out;
  for (const auto& t : manifest->adapter.hostable_types) out += t + "\n";
  if (!out.empty()) (void)platform::term::write_all(1, out);
  return 0;
}

int history_log(std::string_view id, std::string_view input) {
  const std::string ep(id);
  if (!platform::fs::is_utf8(input)) input = {};
  if (proto::text::trim(input).empty()) {
    write_one_line("EMPTY_RECORD: history-log read nothing on stdin");
    return 1;
  }
  const std::string entry = std::string(proto::text::trim_end(input)) + "\n";
  const auto dir = store::perch::endpoint_dir(id);
  auto made = platform::fs::create_dirs(dir);
  auto w = made ? platform::fs::append_file(dir / "history.log", entry) : made;
  if (!w) {
    write_one_line("HISTORY_FAIL:" + ep + ": " + w.error().text);
    return 1;
  }
  write_one_line("HISTORY_LOGGED:" + ep + ":" + std::to_string(entry.size()));
  return 0;
}

}  // namespace qel::cli::api
