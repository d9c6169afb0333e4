// Keyword hints of an adapter manifest, each surfaced at most once per harness session
// (the seen-set `hints-seen`, shared by `api hint` and the now-signal's HINTS).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/manifest/manifest.hpp"

namespace qel::cli::api {

// 16 lower-case hex digits of SipHash-1-3 (zero keys) over the keyword count, each
// keyword and the text (each closed by 0xFF) and the regex flag.
std::string hint_id(const runtime::manifest::Hint& hint);
std::filesystem::path hints_seen_path(std::string_view session);

// The first unseen matching hint of the caller's own adapter, marked seen.
std::optional<std::string> keyword_hint(const runtime::manifest::Manifest& manifest, std::string_view session,
                                        std::string_view text);
// The same for a shell adapter's manifest, keyed by shell name and form.
std::optional<std::string> shell_keyword_hint(const runtime::manifest::Manifest& manifest, std::string_view session,
                                              std::string_view text, std::string_view shell_adapter, bool teaser);

int hint(const runtime::manifest::Manifest* manifest, std::string_view session);

}  // namespace qel::cli::api
