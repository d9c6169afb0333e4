// `qel api now-signal`: per-category news for an endpoint, each category delta-only
// against a seen-set kept per harness session, so a call with nothing new prints
// nothing. This is the frame; each category's lines come from its section builder.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/fs.hpp"
#include "runtime/manifest/manifest.hpp"

namespace qel::cli::api {

enum class NowSignalCategory : std::uint8_t {
  Hints = 0,
  EndpointMentions = 1,
  Monics = 2,
  Shells = 3,
  LastMsgs = 4,
  EdgeTransitions = 5,
  DispatchResults = 6,
  Updates = 7,
  SealBrief = 8,
  FileAccessHelper = 9,
  LanExposed = 10,
};
inline constexpr std::size_t now_signal_category_count = 11;

std::string_view now_signal_category_name(NowSignalCategory c);
// Trimmed, ASCII upper-cased, then one of the eleven names exactly.
std::optional<NowSignalCategory> parse_now_signal_category(std::string_view text);

struct NowSignalTuning {
  std::optional<std::uint64_t> max_lines;
  std::vector<NowSignalCategory> only;
  std::vector<NowSignalCategory> without;
  bool operator==(const NowSignalTuning&) const = default;
};

// The --spec-file tuning wins (unreadable or malformed: the default); else the manifest's
// [io.now_signal] with --spec-manifest; else the default.
NowSignalTuning now_signal_spec(const runtime::manifest::Manifest* manifest, bool spec_manifest,
                                const std::optional<std::filesystem::path>& spec_file);

// One session's keys for one category; grows until its file would pass its bound.
class SeenSet {
 public:
  bool contains(std::string_view key) const;
  // True when the key was new.
  bool insert(std::string key);
  bool changed() const { return changed_; }
  const std::set<std::string>& keys() const { return keys_; }
  // The file form: keys in byte order joined by LF, none after the last.
  std::string file_text() const;
  // Blank lines skipped, a CR before LF dropped, other lines kept unchanged.
  static SeenSet from_file_text(std::string_view text);
  // Keeps only the keys asked about or inserted since the set was read: those of what
  // is there now, the ones a later call needs to offer nothing twice.
  void keep_asked();

 private:
  std::set<std::string> keys_;
  mutable std::set<std::string> asked_;
  bool changed_ = false;
};

std::filesystem::path seen_set_path(std::string_view session, NowSignalCategory c);

// A seen-set file read within the state-file bound. A missing or unreadable one (or not
// UTF-8) is the empty set; one past the bound is none (said on standard error once), and its caller
// offers nothing of what is there now rather than all of it again.
std::optional<SeenSet> load_seen_set(const std::filesystem::path& path,
                                     std::size_t limit = platform::fs::state_file_limit);
// Writes the set; past the bound only the keys asked about since it was read are kept.
void save_seen_set(const std::filesystem::path& path, SeenSet& seen,
                   std::size_t limit = platform::fs::state_file_limit);

// One row of the endpoints the sections about peers look at.
struct NowSignalEndpoint {
  std::string id;
  std::string status;  // "Online", "Suspended" or "Offline"
  std::string node_label;
  std::string node_key;
  std::string description;
  bool is_local = false;
  bool operator==(const NowSignalEndpoint&) const = default;
};

struct NowSignalContext {
  std::string id;
  std::string session;
  std::string user_input;
  std::string agent_output;
  const runtime::manifest::Manifest* manifest = nullptr;
  std::uint64_t now_ms = 0;
  std::vector<NowSignalEndpoint> endpoints;  // loaded only for the peer sections
  std::string turn_text;
};

using SectionBuilder = std::function<std::vector<std::string>(const NowSignalContext&, SeenSet&)>;
using SectionBuilders = std::array<SectionBuilder, now_signal_category_count>;

// Both non-empty: joined by one space; else the non-empty one (or empty).
std::string turn_text(std::string_view user_input, std::string_view agent_output);
// White-space runs become one space, ends dropped; past n characters: the first n and "…".
std::string collapse_and_clip(std::string_view text, std::size_t n);

// The document, empty when no section has lines; `load_endpoints` runs at most once.
std::string build_now_signal(NowSignalContext ctx, const NowSignalTuning& tuning, const SectionBuilders& builders,
                             const std::function<std::vector<NowSignalEndpoint>()>& load_endpoints);

// The section builders this node has.
const SectionBuilders& now_signal_builders();
std::vector<NowSignalEndpoint> load_now_signal_endpoints();

int now_signal(const runtime::manifest::Manifest* manifest, std::string_view id, std::string_view session,
               std::string_view user_input, std::string_view agent_output, const NowSignalTuning& tuning);

}  // namespace qel::cli::api
