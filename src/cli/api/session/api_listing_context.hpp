// The invoker context a session binding runs its shell listing's templates through.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qel::cli::api {

// The listing's base record, widened by a path and by texts and numbers that the
// templates may later be given; only the path is known when the context is built.
template <class Base>
struct ShellListingContext {
  Base base;
  std::optional<std::string> path;
  std::array<std::optional<std::string>, 3> texts{};
  std::array<std::optional<std::uint64_t>, 2> numbers{};
};

template <class Base>
ShellListingContext<Base> shell_listing_context(Base base, std::optional<std::string> path) {
  return ShellListingContext<Base>{std::move(base), std::move(path), {}, {}};
}

// The path of the candidate entry named exactly `name`, the first such one; none when
// no entry bears the name.
template <class Entry>
std::optional<std::string> candidate_path(std::span<const Entry> candidates, std::string_view name) {
  auto it = std::find_if(candidates.begin(), candidates.end(), [&](const Entry& e) { return e.name == name; });
  if (it == candidates.end()) return std::nullopt;
  return std::string(it->path);
}

}  // namespace qel::cli::api
