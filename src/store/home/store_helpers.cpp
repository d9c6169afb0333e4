/*
 * Normalises labels, paths and quoted text for comparison. The containment test compares
 * lower-cased, forward-slashed text and never asks the file system, so neither path has to exist
 * and links or ".." parts are not resolved.
 */
#include "store/home/store_helpers.hpp"

#include <dirent.h>

#include "platform/host.hpp"
#include "proto/text.hpp"

namespace qel::store::identity {

std::optional<std::string> machine_label_from_env() { return platform::host::machine_label(); }

std::optional<std::string> machine_label(std::optional<std::string_view> explicit_label) {
  if (explicit_label)
    if (auto t = proto::text::trim(*explicit_label); !t.empty()) return std::string(t);
  return machine_label_from_env();
}

}  // namespace qel::store::identity

namespace qel::store {

// A path made only of slashes becomes the empty string, so path_is_within answers false for the
// root "/".
std::string forward_slashes(const std::filesystem::path& p) {
  std::string s = proto::text::to_valid_utf8(p.string());
  for (auto& c : s)
    if (c == '\\') c = '/';
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string normalize_slashes(const std::filesystem::path& p) { return proto::text::to_lower(forward_slashes(p)); }

bool path_is_within(const std::filesystem::path& p, const std::filesystem::path& root) {
  const std::string r = normalize_slashes(root);
  if (r.empty()) return false;
  const std::string n = normalize_slashes(p);
  // The character after the root must be a slash: "/a/b/c" is within "/a/b", while "/a/bc" is not.
  return n == r || (n.size() > r.size() && n.starts_with(r) && n[r.size()] == '/');
}

bool dir_has_entry(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return false;
  return it != std::filesystem::directory_iterator();
}

}  // namespace qel::store

namespace qel::store::helperline {

std::string_view trim_path_punctuation(std::string_view text) {
  constexpr std::string_view set = "\"'(),;<>`";
  const auto first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  // A kept character exists by now, so this search cannot fail. "(/a/b)," yields "/a/b", as a view
  // into `text`.
  const auto last = text.find_last_not_of(set);
  return text.substr(first, last - first + 1);
}

}  // namespace qel::store::helperline
