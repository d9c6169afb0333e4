#include "cli/api/api_paths.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "platform/utf8.hpp"
#include "store/context/helper_paths.hpp"

namespace qel::cli::api {

namespace {

constexpr std::size_t kMaxPaths = 5;

std::optional<std::string> home_from_env() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(name);
    if (v && *v && platform::utf8::is_valid_utf8(v)) return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::filesystem::path> local_mentioned_paths(std::string_view text) {
  std::vector<std::filesystem::path> kept;
  for (const auto& candidate : store::helperline::extract_paths(text, kMaxPaths)) {
    std::filesystem::path p;
    if (candidate.size() >= 2 && candidate.starts_with("~/")) {
      auto home = home_from_env();
      if (!home) continue;
      p = std::filesystem::path(*home) / candidate.substr(2);
    } else {
      p = candidate;
    }
    std::error_code ec;
    auto st = std::filesystem::status(p, ec);
    if (ec || !std::filesystem::exists(st)) continue;
    if (std::find(kept.begin(), kept.end(), p) == kept.end()) kept.push_back(std::move(p));
  }
  return kept;
}

}  // namespace qel::cli::api
