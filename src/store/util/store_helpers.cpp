#include "store/util/store_helpers.hpp"

#include <dirent.h>

#include "proto/text.hpp"

namespace qel::store {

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
  return n == r || (n.size() > r.size() && n.starts_with(r) && n[r.size()] == '/');
}

bool dir_has_entry(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return false;
  return it != std::filesystem::directory_iterator();
}

}  // namespace qel::store
