#include "store/context/helper_paths.hpp"

#include <algorithm>

#include "crypto/sha256.hpp"
#include "proto/identity.hpp"
#include "proto/text.hpp"

namespace qel::store::helperline {

std::string_view trim_path_punctuation(std::string_view text) {
  constexpr std::string_view set = "\"'(),;<>`";
  const auto first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(set);
  return text.substr(first, last - first + 1);
}

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool absolute_looking(std::string_view w) {
  if (w.size() < 2) return false;
  if (w.starts_with("~/") || w.front() == '/') return true;
  return w.size() >= 4 && ascii_letter(w[0]) && w[1] == ':' && (w[2] == '\\' || w[2] == '/');
}

}  // namespace

std::vector<std::string> extract_paths(std::string_view text, std::size_t max) {
  std::vector<std::string> out;
  for (std::string_view word : proto::text::split_white_space(text)) {
    if (out.size() >= max) break;
    for (std::string_view before; before != word;) {
      before = word;
      word = trim_path_punctuation(word);
      while (!word.empty() && word.back() == '.') word.remove_suffix(1);
    }
    if (!absolute_looking(word)) continue;
    if (std::find(out.begin(), out.end(), word) == out.end()) out.emplace_back(word);
  }
  return out;
}

std::string digest_id(std::string_view a, std::string_view b) {
  crypto::Sha256 h;
  h.update(a);
  h.update(std::string_view("\0", 1));
  h.update(b);
  return proto::identity::to_hex(h.final()).substr(0, 32);
}

std::vector<UserInputPathRecord> user_input_path_records(std::string_view endpoint, std::string_view session_id,
                                                         std::string_view text, const std::vector<std::string>& paths) {
  constexpr std::size_t kMaxRecords = 5;
  std::vector<UserInputPathRecord> out;
  const std::string msg_id = digest_id(session_id, text);
  for (const auto& p : paths) {
    if (out.size() >= kMaxRecords) break;
    if (std::any_of(out.begin(), out.end(), [&](const UserInputPathRecord& r) { return r.path == p; })) continue;
    out.push_back({std::string(endpoint), std::string(session_id), msg_id, p});
  }
  return out;
}

}  // namespace qel::store::helperline
