#include "store/context/helperline.hpp"

#include "platform/fs/flock.hpp"
#include "platform/fs/fs.hpp"
#include "proto/json_codec.hpp"
#include "proto/json_codec_impl.hpp"
#include "proto/text.hpp"

namespace qel::store::helperline {

namespace {

namespace fs = std::filesystem;

// The file's lines (line feed, optionally after a carriage return); a last piece
// without its line feed counts as a line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return out;
}

}  // namespace

qel::Result<void, platform::IoError> append(const fs::path& dir, const HelperLine& line) {
  const fs::path file = dir / kFetchLog;
  // Appends to one log are serialised, so that the shortening below never renames away
  // a record that another append wrote after it read the file.
  QEL_TRY(lock, platform::FileLock::acquire(dir / "helper-fetch.lock", platform::FileLock::Mode::Exclusive));
  // A line that an earlier append left without its line feed is closed first.
  const auto old = platform::fs::read_file(file);
  const bool cut = old && !old->empty() && old->back() != '\n';
  const std::string entry = (cut ? "\n" : "") + proto::store_json::to_compact(line) + "\n";
  QEL_TRY_VOID(platform::fs::append_file(file, entry));
  QEL_TRY(text, platform::fs::read_file(file));
  auto lines = lines_of(text);
  if (lines.size() <= kKeepLines) return {};
  std::string kept;
  for (auto it = lines.end() - kKeepLines; it != lines.end(); ++it) kept += *it + "\n";
  fs::path trim = file;
  trim.replace_extension("jsonl.trim");
  QEL_TRY_VOID(platform::fs::write_file(trim, kept));
  std::error_code ec;
  fs::rename(trim, file, ec);
  if (ec) return std::unexpected(platform::from_errno(ec.value()));
  return {};
}

}  // namespace qel::store::helperline
