// The context block a psyche starts from: the endpoint's live role, live and project
// context, and its drop files not yet swept, each in its own tagged section; and the
// one-line warnings that say when the block may be stale.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/context/commune_intent.hpp"
#include "store/context/psyche_records.hpp"

namespace qel::live {

using Path = std::filesystem::path;

struct DropFileRef {
  Path path;
  bool unspooled = false;  // outside the registered drop directory: no sweep will take it
};

std::optional<std::string> build_context_block(std::string_view endpoint, std::string_view project_key,
                                               const std::optional<DropFileRef>& commune,
                                               const std::optional<DropFileRef>& signoff);
// `word` is "commune" or "signoff".
void append_pending_section(std::string& block, std::string_view word, const std::optional<DropFileRef>& file);
std::string strip_checkpoint_markers(std::string_view text);

std::optional<std::string> unspooled_warning(std::string_view endpoint, std::string_view word,
                                             const std::optional<DropFileRef>& file);
std::optional<std::string> ingest_fault_warning(std::string_view endpoint,
                                                const std::optional<store::PsycheHostError>& fault);
std::optional<std::string> never_ingested_warning(std::string_view endpoint,
                                                  const std::optional<store::CommuneIntent>& intent,
                                                  const std::optional<DropFileRef>& commune, std::uint64_t now_ms);

// One digest.log line for the endpoint, the body folded to single spaces and cut at
// 200 characters; failures dropped.
void append_context_record(std::string_view endpoint, std::string_view kind, std::string_view body);
// An absolute path as it is; a relative one under `base`; none without a base.
std::optional<Path> resolve_path(const Path& path, const std::optional<Path>& base);

// Text of a file when it reads whole as UTF-8.
std::optional<std::string> read_utf8(const Path& path);

}  // namespace qel::live
