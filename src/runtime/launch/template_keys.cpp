#include "runtime/launch/template_keys.hpp"

#include <array>

namespace qel::runtime {

namespace {

constexpr std::array<std::string_view, 13> kKnownKeys{
    "id",          "node",         "subnet",       "session_id",        "parent_pid",
    "link_token",  "agent_type",   "adapter_dir",  "adapter_name",      "session_name",
    "parent_session_id", "psyche_context_file", "source"};

constexpr std::array<std::string_view, 4> kNotifKeys{"notif_id", "notif_from", "notif_subnet", "notif_body"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view key) {
  for (auto k : set) {
    if (k == key) return true;
  }
  return false;
}

// Walks the placeholders; returns false when it stops at an unterminated '{'.
template <class F>
bool scan(std::string_view t, F&& on_key) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = t.find('{', pos);
    if (open == std::string_view::npos) return true;
    std::size_t close = t.find('}', open + 1);
    if (close == std::string_view::npos) return false;
    on_key(t.substr(open + 1, close - open - 1));
    pos = close + 1;
  }
}

}  // namespace

bool is_known_key(std::string_view key) { return contains(kKnownKeys, key); }

bool is_fillable_key(std::string_view role, std::string_view key) {
  return is_known_key(key) || (role == "notif" && contains(kNotifKeys, key));
}

bool is_fillable_env_key(std::string_view key) { return is_known_key(key); }

std::vector<std::string> template_placeholders(std::string_view tmpl) {
  std::vector<std::string> out;
  scan(tmpl, [&](std::string_view k) { out.emplace_back(k); });
  return out;
}

bool has_unterminated_placeholder(std::string_view tmpl) {
  return !scan(tmpl, [](std::string_view) {});
}

}  // namespace qel::runtime
