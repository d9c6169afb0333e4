/*
 * Moves what agents leave in drop files into the durable context files, and handles a few marker
 * files. A sweep reads each drop file, splits it into live and project parts, writes each part
 * with a fresh header and commits it, and only then removes the file, so a failed step leaves the
 * file for the next sweep. A project part that can't be placed because the project key is empty is
 * kept as a commune file. The marker functions at the end are separate from the sweep and keep
 * their state in the files alone.
 */
#include "live/drop.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "live/context.hpp"
#include "platform/fs/fs.hpp"
#include "platform/utf8.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"
#include "store/identity/node_key.hpp"

namespace qel::live {

namespace {

namespace fs = std::filesystem;
namespace cs = store::contextstore;
namespace cm = store::contextmeta;

bool blank(std::string_view s) { return proto::text::trim(s).empty(); }

// Gives an empty string for an absent part too, so callers must still test the part itself to tell
// absent from empty.
std::string stripped(const std::optional<std::string>& part) {
  return part ? strip_checkpoint_markers(*part) : std::string();
}

}  // namespace

// The endpoint name is part of the file name, so several endpoints can share one drop directory:
// endpoint "a" has a-commune.md and a-signoff.md.
std::string drop_file_name(std::string_view endpoint, DropKind kind) {
  return std::string(endpoint) + (kind == DropKind::Commune ? "-commune.md" : "-signoff.md");
}

// Writes the text under a new header unless a recent direct write has precedence. Being suppressed
// is a success with written false, not an error, so callers must look at that flag before they
// commit.
qel::Result<ContextWriteResult, std::string> write_context_file(const Path& path, std::string_view text, bool llm,
                                                                std::uint64_t now_ms, std::uint64_t window_ms,
                                                                const std::optional<cm::VersionVector>& merge) {
  std::optional<cm::ContextHeader> old;
  // A file that is missing or has no readable header leaves no old header: nothing can then
  // suppress the write, and the version vector starts empty.
  if (auto cur = platform::fs::read_file(path)) old = cm::parse_header(*cur);
  if (llm && old && old->source == cm::ContextSource::Direct) {
    // With a window of 60000 ms and a direct write at 100000, an llm write at 130000 is 30000 ms
    // later and is suppressed, while one at 160000 goes through. A clock behind the direct write
    // counts as 0 ms, so the direct write still wins. A window of 0 suppresses nothing.
    const std::uint64_t since = now_ms > old->routed_at_ms ? now_ms - old->routed_at_ms : 0;
    if (since < window_ms) {
      proto::oneline::emit("PRECEDENCE_SUPPRESS:" + path.string() + " (llm write within " + std::to_string(window_ms) +
                           "ms of direct write @ " + std::to_string(old->routed_at_ms) + ")");
      return ContextWriteResult{false, old->routed_at_ms};
    }
  }
  cm::ContextHeader h;
  h.source = llm ? cm::ContextSource::Llm : cm::ContextSource::Direct;
  h.routed_at_ms = now_ms;
  // The old vector is carried over and merged before our own counter is raised, so the history of
  // other nodes survives the rewrite.
  if (old) h.vector = old->vector;
  if (merge) h.vector = cm::merge_vectors(h.vector, *merge);
  if (auto node_hex = store::identity::own_node_hex()) {
    const std::string node = *node_hex;
    // The epoch is taken after the precedence check, so a suppressed write uses none up. Without a
    // node key no epoch is taken, and the header names no node and raises no counter.
    auto epoch = cs::next_epoch();
    if (!epoch) return std::unexpected(epoch.error());
    h.node = node;
    cm::raise_counter(h.vector, node, *epoch);
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(path.parent_path().string() + ": " + ec.message());
  // Header and text go out in one atomic write, so a reader doesn't find a new header above old
  // text.
  if (auto w = store::write_file_atomic_fast(path, cm::render_header(h) + "\n" + std::string(text)); !w)
    return std::unexpected(path.string() + ": " + w.error().text);
  return ContextWriteResult{true, now_ms};
}

// Writes the live part first and then the project part, both as llm writes and each with its own
// commit. A part that is absent or blank without its markers produces no outcome; a suppressed one
// does, but no commit. If the project step fails, an error is returned although the live part may
// already be committed.
qel::Result<std::vector<IngestOutcome>, std::string> ingest_contexts(std::string_view endpoint,
                                                                     std::string_view project_key,
                                                                     const std::optional<std::string>& live_part,
                                                                     const std::optional<std::string>& project_part,
                                                                     std::uint64_t now_ms, std::uint64_t window_ms) {
  auto store = cs::open();
  if (!store) return std::unexpected(store.error().text);
  std::vector<IngestOutcome> out;
  const std::string name(endpoint);
  if (auto live = stripped(live_part); live_part && !blank(live)) {
    auto path = cs::live_context_file(*store, endpoint);
    if (!path) return std::unexpected(path.error().text);
    auto w = write_context_file(*path, live, true, now_ms, window_ms, std::nullopt);
    if (!w) return std::unexpected(w.error());
    if (w->written)
      if (auto c = cs::commit_agent_change(*store, endpoint, "commune: live (" + name + ")"); !c)
        return std::unexpected(c.error().text);
    out.push_back({*w, IngestTarget::Live});
  }
  // An empty project key skips the project part silently here; ingest_drop_text notices that case
  // and hands the part back.
  if (auto project = stripped(project_part); !project_key.empty() && project_part && !blank(project)) {
    auto path = cs::project_context_file(*store, project_key, endpoint);
    if (!path) return std::unexpected(path.error().text);
    auto w = write_context_file(*path, project, true, now_ms, window_ms, std::nullopt);
    if (!w) return std::unexpected(w.error());
    if (w->written)
      if (auto c = cs::commit_project_change(*store, project_key, "commune: project (" + name + ")"); !c)
        return std::unexpected(c.error().text);
    out.push_back({*w, IngestTarget::Project});
  }
  return out;
}

qel::Result<IngestReport, std::string> ingest_drop_text(std::string_view endpoint, std::string_view project_key,
                                                        std::string_view text, std::uint64_t now_ms,
                                                        std::uint64_t window_ms) {
  auto parts = split_contexts(text);
  auto outcomes = ingest_contexts(endpoint, project_key, parts.live, parts.project, now_ms, window_ms);
  if (!outcomes) return std::unexpected(outcomes.error());
  IngestReport r{std::move(*outcomes), std::nullopt};
  // The residual is set only when there is real project text and no project to put it under. The
  // part is returned with its markers, which are stripped when it is finally ingested.
  if (project_key.empty() && parts.project && !blank(strip_checkpoint_markers(*parts.project)))
    r.residual = *parts.project;
  return r;
}

qel::Result<std::vector<DropSweepEntry>, std::string> sweep_drop_dir(const Path& dir, std::string_view endpoint,
                                                                     std::string_view project_key,
                                                                     std::uint64_t now_ms, std::uint64_t window_ms) {
  std::vector<DropSweepEntry> out;
  // The commune is handled before the sign-off. The first error ends the sweep and drops the
  // entries gathered so far, though the files they came from may already be ingested and removed.
  for (DropKind kind : {DropKind::Commune, DropKind::Signoff}) {
    const Path path = dir / drop_file_name(endpoint, kind);
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec || !fs::exists(path, ec)) continue;
    auto raw = platform::fs::read_file(path);
    if (!raw) return std::unexpected(path.string() + ": " + raw.error().text);
    // Invalid UTF-8 is reported as an error here, and the file stays where it is.
    if (!platform::utf8::is_valid_utf8(*raw)) return std::unexpected(path.string() + ": stream did not contain valid UTF-8");
    auto report = ingest_drop_text(endpoint, project_key, *raw, now_ms, window_ms);
    if (!report) return std::unexpected(report.error());
    // The entry carries the raw text because the file itself may be gone by the time the caller
    // looks at it.
    DropSweepEntry entry{std::move(report->outcomes), path, *raw, kind, false};
    if (!report->residual) {
      // A false result without an error code means the file had already vanished, which is as good
      // as having removed it.
      if (!fs::remove(path, ec) && ec) return std::unexpected(path.string() + ": " + ec.message());
    } else {
      // Only the project part is wrapped and kept. The live part has been ingested by now, and
      // keeping it would ingest it again on the next sweep.
      const std::string kept = "<project-context>\n" + *report->residual + "\n</project-context>\n";
      const Path commune = dir / drop_file_name(endpoint, DropKind::Commune);
      auto cur = platform::fs::read_file(commune);
      // While the project stays unknown, each sweep arrives here again; when the file already
      // holds exactly this text it is neither rewritten nor reported a second time.
      if (!cur || *cur != kept) {
        if (auto w = store::write_file_atomic_fast(commune, kept); !w)
          return std::unexpected(commune.string() + ": " + w.error().text);
        proto::oneline::emit("COMMUNE_PROJECT_DEFERRED:" + std::string(endpoint) +
                             ": project context un-committable now (unresolved project id) — preserved as a "
                             "project-only pending commune slice for a later resolvable ingest");
      }
      // The remainder of a sign-off now lives in the commune file, so the sign-off itself must go.
      // For a commune the kept file is the same path and must stay.
      if (kind == DropKind::Signoff)
        if (!fs::remove(path, ec) && ec) return std::unexpected(path.string() + ": " + ec.message());
      entry.deferred = true;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

bool take_echo_edge(std::string_view endpoint, std::optional<std::string_view> parent) {
  const Path p = store::perch::echo_edge_path(endpoint, parent);
  std::error_code ec;
  // Looks at the entry itself without following a link, so even a dangling symbolic link counts as
  // an edge.
  auto st = fs::symlink_status(p, ec);
  if (ec || st.type() == fs::file_type::not_found) return false;
  fs::remove(p, ec);
  return true;
}

std::optional<std::chrono::system_clock::time_point> file_birth_time(const Path& path) {
  struct statx sx{};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) return std::nullopt;
  // The kernel sets the mask bit only if the filesystem supplied a birth time; without that bit
  // the birth field means nothing.
  const auto& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                                      std::chrono::nanoseconds(t.tv_nsec)));
}

// Reports how far the turn sentinel is into its window of 900 seconds. A sentinel 600 seconds old
// is Waiting with 300 seconds left; at 900 or more it is Due. Due and Unreadable also delete the
// file, so asking is not free of effects, while Waiting leaves it in place. A file whose times
// can't be read counts as Absent.
TurnSentinelAge turn_sentinel_age(std::string_view endpoint, std::optional<std::string_view> parent,
                                  std::chrono::system_clock::time_point now) {
  const Path p = store::perch::more_done_path(endpoint, parent);
  auto born = file_birth_time(p);
  if (!born) return {};
  std::error_code ec;
  // A birth time in the future gives no usable age, so the sentinel is discarded instead of being
  // waited on.
  if (*born > now) {
    fs::remove(p, ec);
    return {TurnSentinelAge::Kind::Unreadable};
  }
  const auto age = now - *born;
  if (age >= kTurnSentinelWindow) {
    fs::remove(p, ec);
    return {TurnSentinelAge::Kind::Due};
  }
  return {TurnSentinelAge::Kind::Waiting,
          std::chrono::duration_cast<std::chrono::nanoseconds>(kTurnSentinelWindow - age), false};
}

qel::Result<bool, std::string> sweep_stale_signoff(const Path& dir, std::string_view endpoint) {
  const Path p = dir / drop_file_name(endpoint, DropKind::Signoff);
  // Unlinks directly instead of testing for the file first, so a file that vanishes in between is
  // no special case. A missing file or directory gives false, and other failures are returned as
  // errors.
  if (::unlink(p.c_str()) == 0) {
    proto::oneline::emit("SIGNOFF_SWEEP:" + std::string(endpoint) + " (removed stale sentinel)");
    return true;
  }
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(p.string() + ": " + std::strerror(errno));
}

}  // namespace qel::live
