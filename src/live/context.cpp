/*
 * Builds the text a psyche is given at start and the warnings that tell it when that text may lag
 * behind. The durable sections come first (role, live, project), then the pending drop files; a
 * source that can't be read is left out, and with no section at all there is no block and no
 * digest record. The warning functions share no state: each looks at one kind of evidence (a drop
 * file's place, a recorded fault, an overdue intent) and returns nothing when that evidence is
 * missing.
 */
#include "live/context.hpp"

#include <vector>

#include "platform/fs/fs.hpp"
#include "platform/utf8.hpp"
#include "proto/text.hpp"
#include "store/context/contextstore.hpp"
#include "store/perch/perch.hpp"
#include "store/iolog/perch_logs.hpp"
#include "store/util/util.hpp"

namespace qel::live {

namespace {

namespace fs = std::filesystem;
namespace cs = store::contextstore;

constexpr std::string_view kMarker = "!!checkpoint!!";
constexpr std::size_t kRecordChars = 200;

// Absent text adds nothing, but text that is present and empty still adds its pair of tags. A
// block can therefore be non-empty although its sections hold no words.
void append_section(std::string& block, std::string_view tag, const std::optional<std::string>& text) {
  if (!text) return;
  block += "<" + std::string(tag) + ">\n";
  block += proto::text::trim_end(*text);
  block += "\n</" + std::string(tag) + ">\n";
}

// The error code form keeps a missing or unreachable path from throwing; it just counts as no
// file.
bool names_regular_file(const Path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

// An unreadable file and one with invalid UTF-8 give the same empty result, so callers here treat
// both as an absent section.
std::optional<std::string> read_utf8(const Path& path) {
  auto text = platform::fs::read_file(path);
  if (!text || !platform::utf8::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> build_context_block(std::string_view endpoint, std::string_view project_key,
                                               const std::optional<DropFileRef>& commune,
                                               const std::optional<DropFileRef>& signoff) {
  // The durable sections must be appended before the pending ones: the note on an unspooled file
  // speaks of the durable context above and of what follows it.
  const Path tracked = store::perch::tracked_dir();
  std::string block;
  append_section(block, "live-role", cs::read_live_role(tracked, endpoint));
  append_section(block, "live-context", read_utf8(cs::live_context_path(tracked, endpoint)));
  append_section(block, "project-context", read_utf8(cs::project_context_path(tracked, project_key, endpoint)));
  append_pending_section(block, "commune", commune);
  append_pending_section(block, "signoff", signoff);
  // Returning before the record is written keeps the digest from claiming a download when there
  // was nothing to hand over.
  if (block.empty()) return std::nullopt;
  append_context_record(endpoint, "psyche_download", "downloaded Psyche context (role/live/project)");
  return block;
}

// Unlike a durable section, a pending one is dropped when nothing is left after the markers and
// outer white space are removed, so a file holding only a checkpoint marker does not show up. The
// word and the flag make the tag: "commune" with unspooled set gives unspooled-commune, otherwise
// pending-commune.
void append_pending_section(std::string& block, std::string_view word, const std::optional<DropFileRef>& file) {
  if (!file) return;
  auto text = read_utf8(file->path);
  if (!text) return;
  auto body = std::string(proto::text::trim(strip_checkpoint_markers(*text)));
  if (body.empty()) return;
  const std::string tag = (file->unspooled ? "unspooled-" : "pending-") + std::string(word);
  block += "<" + tag + ">\n";
  if (file->unspooled)
    block +=
        "This was written outside the endpoint's registered drop dir and was NEVER ingested, so the durable "
        "context above is STALE — it does not include any of what follows, and will not until this file is "
        "dropped in the watched dir. Source: " +
        file->path.string() + "\n";
  block += body + "\n</" + tag + ">\n";
}

// Text without a marker comes back untouched, double spaces included. Otherwise the markers are
// cut first and pairs of spaces are then halved, because a marker between two words leaves both of
// its spaces behind: "a !!checkpoint!! b" becomes "a  b" and then "a b". The second pass runs over
// the whole text, so four spaces anywhere in it become two.
std::string strip_checkpoint_markers(std::string_view text) {
  if (text.find(kMarker) == std::string_view::npos) return std::string(text);
  std::string removed;
  for (std::size_t i = 0; i < text.size();) {
    // Near the end substr yields fewer characters than the marker has, so the comparison simply
    // fails there.
    if (text.substr(i, kMarker.size()) == kMarker) {
      i += kMarker.size();
      continue;
    }
    removed += text[i++];
  }
  std::string out;
  for (std::size_t i = 0; i < removed.size(); ++i) {
    out += removed[i];
    if (removed[i] == ' ' && i + 1 < removed.size() && removed[i + 1] == ' ') ++i;
  }
  return out;
}

std::optional<std::string> unspooled_warning(std::string_view endpoint, std::string_view word,
                                             const std::optional<DropFileRef>& file) {
  // The file is checked again here because the warning tells the reader to open it; a path that no
  // longer names a regular file gives no warning.
  if (!file || !file->unspooled || !names_regular_file(file->path)) return std::nullopt;
  return "COMMUNE_UNSPOOLED:" + std::string(endpoint) + ": this " + std::string(word) +
         " was written outside the endpoint's registered drop dir, so it was NEVER ingested and the durable "
         "context below does not contain it — nothing failed, which is why nothing reported it. Read it "
         "directly: " +
         file->path.string();
}

std::optional<std::string> ingest_fault_warning(std::string_view endpoint,
                                                const std::optional<store::PsycheHostError>& fault) {
  if (!fault) return std::nullopt;
  // Only a fault in the ingest slot counts. A fault record that has other slots alone says nothing
  // about communes and yields no warning.
  auto it = fault->slots.find("ingest");
  if (it == fault->slots.end()) return std::nullopt;
  return "COMMUNE_INGEST_FAULT:" + std::string(endpoint) +
         ": this endpoint's commune ingest is FAILING and the fault          still stands (" + it->second + "; " +
         std::to_string(fault->attempts) + " consecutive attempt" + (fault->attempts == 1 ? "" : "s") +
         "; last at " + fault->ts +
         "), so a commune you          dropped may have been picked up and then failed to reach the durable "
         "tiers — treat          the context below as possibly BEHIND your last commune, and re-state anything "
         "you          cannot see in it.";
}

// Warns once an expected commune is later than its time budget and no commune file exists. With a
// budget of 120 seconds the bound is 120000 ms: after exactly 120000 ms there is no warning yet,
// after 120001 ms there is.
std::optional<std::string> never_ingested_warning(std::string_view endpoint,
                                                  const std::optional<store::CommuneIntent>& intent,
                                                  const std::optional<DropFileRef>& commune, std::uint64_t now_ms) {
  if (!intent) return std::nullopt;
  // A commune file that is there has arrived, even if it is not ingested, so this warning would be
  // untrue.
  if (commune && names_regular_file(commune->path)) return std::nullopt;
  // A budget too large to express in milliseconds would wrap in the multiplication below and give
  // a tiny bound, so it counts as never overdue.
  if (intent->budget_secs > UINT64_MAX / 1000) return std::nullopt;
  const std::uint64_t bound = intent->budget_secs * 1000;
  // The times are unsigned; a clock that has gone back behind the start must count as no wait, not
  // as a huge one.
  const std::uint64_t waited = now_ms > intent->started_ms ? now_ms - intent->started_ms : 0;
  if (waited <= bound) return std::nullopt;
  return "COMMUNE_NEVER_INGESTED:" + std::string(endpoint) + ": a commune was expected from the " + intent->trigger +
         " fire and never          arrived — the summarizer was killed at its " +
         std::to_string(intent->budget_secs) +
         "s bound before writing anything, so          there is no file to recover and the durable context below "
         "does NOT include that          work. You may be resuming STALE.";
}

void append_context_record(std::string_view endpoint, std::string_view kind, std::string_view body) {
  // White space is folded before the cut, so runs of blanks and line breaks don't use up the
  // character limit.
  auto text = proto::text::cut_chars(proto::text::fold_white_space(body), kRecordChars);
  (void)store::perch_logs::append_digest_entry(store::perch::endpoint_dir(endpoint), kind, text,
                                                store::format_utc_now());
}

std::optional<Path> resolve_path(const Path& path, const std::optional<Path>& base) {
  if (path.is_absolute()) return path;
  if (base) return *base / path;
  return std::nullopt;
}

}  // namespace qel::live
