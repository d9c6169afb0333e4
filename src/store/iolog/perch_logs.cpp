#include "store/iolog/perch_logs.hpp"

#include <nlohmann/json.hpp>

#include "platform/fs/fs.hpp"
#include "proto/text.hpp"

namespace qel::store::perch_logs {

qel::Result<void, platform::IoError> append_line(const Path& dir, std::string_view file, std::string_view text) {
  QEL_TRY_VOID(platform::fs::create_dirs(dir));
  std::string line(text);
  if (!line.ends_with('\n')) line += '\n';
  return platform::fs::append_file(dir / std::string(file), line);
}

qel::Result<void, platform::IoError> append_history(const Path& dir, std::string_view text) {
  return append_line(dir, "history.log", text);
}

qel::Result<void, platform::IoError> append_digest(const Path& dir, std::string_view text) {
  return append_line(dir, "digest.log", text);
}

qel::Result<void, platform::IoError> append_digest_entry(const Path& dir, std::string_view kind,
                                                         std::string_view body, std::string_view ts) {
  // Invalid UTF-8 would make the encoder throw; replaced, the entry still lands.
  const nlohmann::ordered_json j{{"context_kind", proto::text::to_valid_utf8(kind)},
                                 {"body", proto::text::to_valid_utf8(body)},
                                 {"ts", proto::text::to_valid_utf8(ts)}};
  return append_line(dir, "digest.log", j.dump());
}

}  // namespace qel::store::perch_logs
