#include "store/context/helperline.hpp"

#include <algorithm>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "platform/flock.hpp"
#include "platform/fs.hpp"
#include "proto/json_codec.hpp"
#include "proto/text.hpp"

namespace qel::store::helperline {

using proto::json::field;
using proto::json::RecordDef;

const RecordDef<HelperLine>& HelperLine::json_def() {
  static const RecordDef<HelperLine> d{"HelperLine",
                                       {field("msg_id", &HelperLine::msg_id), field("path", &HelperLine::path),
                                        field("url", &HelperLine::url), field("at_ms", &HelperLine::at_ms)}};
  return d;
}

namespace {

namespace fs = std::filesystem;

std::string_view trim_word(std::string_view w) {
  constexpr std::string_view edge = "\"'(),;<>`";
  for (;;) {
    const auto before = w.size();
    while (!w.empty() && edge.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
    while (!w.empty() && edge.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
    while (!w.empty() && w.back() == '.') w.remove_suffix(1);
    if (w.size() == before) return w;
  }
}

bool absolute_looking(std::string_view w) {
  if (w.size() < 2) return false;
  if (w.starts_with("~/") || w.front() == '/') return true;
  const auto c = static_cast<unsigned char>(w[0]);
  return w.size() >= 4 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') && w[1] == ':' && (w[2] == '\\' || w[2] == '/');
}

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

std::vector<std::string> extract_paths(std::string_view text, std::size_t max) {
  std::vector<std::string> out;
  for (auto w : proto::text::split_white_space(text)) {
    if (out.size() >= max) break;
    w = trim_word(w);
    if (!absolute_looking(w)) continue;
    if (std::find(out.begin(), out.end(), w) == out.end()) out.emplace_back(w);
  }
  return out;
}

qel::Result<void, platform::IoError> append(const fs::path& dir, const HelperLine& line) {
  const fs::path file = dir / kFileName;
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

std::vector<HelperLine> read(const fs::path& dir) {
  std::vector<HelperLine> out;
  auto text = platform::fs::read_file(dir / kFileName);
  if (!text) return out;
  for (const auto& l : lines_of(*text))
    if (auto r = proto::store_json::parse_record<HelperLine>(l)) out.push_back(std::move(*r));
  if (out.size() > kReadRecords) out.erase(out.begin(), out.end() - kReadRecords);
  return out;
}

std::string digest_id(std::string_view a, std::string_view b) {
  std::string input(a);
  input.push_back('\0');
  input += b;
  const auto d = crypto::sha256(input);
  return crypto::hex::lower(std::span<const std::uint8_t>(d.data(), 16));
}

std::vector<UserInputPathRecord> user_input_path_records(std::string_view endpoint, std::string_view session_id,
                                                         std::string_view text,
                                                         const std::vector<std::string>& candidates) {
  std::vector<UserInputPathRecord> out;
  const std::string msg_id = digest_id(session_id, text);
  for (const auto& p : candidates) {
    if (out.size() >= 5) break;
    if (std::any_of(out.begin(), out.end(), [&](const auto& r) { return r.path == p; })) continue;
    out.push_back({std::string(endpoint), std::string(session_id), msg_id, p, kServeTtlMs});
  }
  return out;
}

}  // namespace qel::store::helperline
