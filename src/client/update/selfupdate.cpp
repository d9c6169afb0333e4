/*
 * Keeps a staged release, and the records of applying it, as separate files in a directory the
 * caller passes in. The two staging writers first clear what the other kind of staging left, then
 * write the binaries, then release.json. read_staged_release joins these again and reports a
 * release when the envelope parses and a binary file for it exists; the version, channel and
 * digest lookups by directory build on it. Nothing is cached between calls, so two reads in a row
 * can differ if staging runs between them.
 */
#include "client/update/selfupdate.hpp"

#include <nlohmann/json.hpp>

#include "client/update/update_verify.hpp"
#include "platform/fs/fs.hpp"
#include "proto/json.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"

namespace qel::client::selfupdate {

namespace fs = platform::fs;

namespace {

Path release_json(const Path& dir) { return dir / "release.json"; }
Path artifact_bin(const Path& dir) { return dir / "artifact.bin"; }

// An error while looking counts as absent, so an unreadable path never makes a staged release look
// complete.
bool present(const Path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// Used for files that may not exist; the error code is dropped, and a missing file is no error to
// std::filesystem::remove.
void remove_quietly(const Path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// A member of a JSON object file (or text); none on any failure.
std::optional<nlohmann::ordered_json> member_of_text(std::string_view text, const char* key) {
  auto v = proto::json::parse_value(text);
  if (!v || !v->get().is_object()) return std::nullopt;
  auto it = v->get().find(key);
  if (it == v->get().end()) return std::nullopt;
  // Returned as a copy, because the parsed document `v` ends with this function.
  return *it;
}

std::optional<nlohmann::ordered_json> member_of_file(const Path& file, const char* key) {
  auto text = store::read_state(file);
  if (!text) return std::nullopt;
  return member_of_text(*text, key);
}

// Takes only a non-negative whole number: 12 gives 12, while -1, 1.5 and "12" give none.
std::optional<std::uint64_t> as_u64(const std::optional<nlohmann::ordered_json>& v) {
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::optional<std::string> as_string(const std::optional<nlohmann::ordered_json>& v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The directory is created first so that the first record on a new node can be written before
// anything was ever staged.
IoResult<void> write_compact(const Path& dir, const char* name, const nlohmann::ordered_json& j) {
  if (auto d = fs::create_dirs(dir); !d) return d;
  return store::save_state(dir / name, proto::json::to_compact(j), false);
}

// The reference points into `s`, so the caller must keep the staged release alive while using it.
const wire::SignedRelease& envelope_of(const StagedRelease& s) {
  return std::visit([](const auto& v) -> const wire::SignedRelease& { return v.release; }, s);
}

}  // namespace

Path releases_dir() { return store::perch::home_dir() / "releases"; }

// A key such as "linux/x86:64" gives artifacts/linux_x86_64.bin. Path separators become '_' too,
// so the result is always one file name directly under artifacts. Writers and readers must both
// come through here to agree on the name.
Path staged_artifact_path(const Path& dir, std::string_view platform_key) {
  std::string name;
  for (char c : platform_key) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    name += keep ? c : '_';
  }
  return dir / "artifacts" / (name + ".bin");
}

Path staged_docs_path(const Path& dir) { return dir / "docs.tar.gz"; }

// Removes the files of an earlier set and the old platform.json, since that stamp described the
// previous binary. No new stamp is written here, and verify_staged rejects a single release
// without one. If the binary cannot be written, release.json is left as it was.
IoResult<void> stage_single_release(const Path& dir, const wire::SignedRelease& r, std::string_view binary) {
  if (auto d = fs::create_dirs(dir); !d) return d;
  std::error_code ec;
  std::filesystem::remove_all(dir / "artifacts", ec);
  remove_quietly(dir / "platform.json");
  if (auto w = store::write_file_atomic_fast(artifact_bin(dir), binary); !w) return w;
  return store::save_state(release_json(dir), r.to_pretty_json(), false);
}

// Stores each binary under its platform's file name and drops the single-release files. The first
// failed write ends the staging with release.json untouched. The set is saved in the same envelope
// form as a single release; readers tell the two apart by the metadata inside.
IoResult<void> stage_update_set(const Path& dir, const wire::SignedUpdateSet& s,
                                const std::map<std::string, std::string>& binaries) {
  if (auto d = fs::create_dirs(dir / "artifacts"); !d) return d;
  remove_quietly(artifact_bin(dir));
  remove_quietly(dir / "platform.json");
  for (const auto& [platform, bytes] : binaries) {
    if (auto w = store::write_file_atomic_fast(staged_artifact_path(dir, platform), bytes); !w) return w;
  }
  return store::save_state(release_json(dir), s.as_release().to_pretty_json(), false);
}

// The docs bundle stands apart from release.json: read_staged_release does not look at it, and its
// digest is checked by check_set_docs.
IoResult<void> write_staged_docs(const Path& dir, std::string_view bundle) {
  if (auto d = fs::create_dirs(dir); !d) return d;
  return store::write_file_atomic_fast(staged_docs_path(dir), bundle);
}

void remove_staged_docs(const Path& dir) { remove_quietly(staged_docs_path(dir)); }

std::optional<StagedRelease> read_staged_release(const Path& dir) {
  auto text = store::read_state(release_json(dir));
  if (!text) return std::nullopt;
  auto r = wire::SignedRelease::from_json(*text);
  if (!r) return std::nullopt;
  // The metadata is tried as a set first. Whatever does not parse as one is taken for a single
  // release, and if it is no valid release metadata either, verification later reports it as
  // malformed.
  if (auto set = wire::UpdateSetMetadata::from_json(r->metadata_json)) {
    for (const auto& [platform, _] : set->artifacts) {
      // One present binary of any listed platform is enough, so a set can be staged here without
      // holding this node's own binary. A caller that needs a given platform finds out when it
      // reads that file.
      if (present(staged_artifact_path(dir, platform))) return StagedSet{std::move(*r)};
    }
    return std::nullopt;
  }
  if (present(artifact_bin(dir))) return StagedSingle{std::move(*r)};
  return std::nullopt;
}

// `platform` matters only for a set; a single release has one binary and returns it whatever
// platform is asked for.
IoResult<std::string> read_staged_artifact(const Path& dir, std::string_view platform) {
  auto staged = read_staged_release(dir);
  if (!staged) return std::unexpected(platform::io_error(platform::IoKind::NotFound, "no complete staged update"));
  if (std::holds_alternative<StagedSet>(*staged)) return fs::read_file(staged_artifact_path(dir, platform));
  return fs::read_file(artifact_bin(dir));
}

// Reads artifact.bin without consulting release.json, so the caller must already know that a
// single release is staged.
IoResult<std::string> read_staged_artifact_bin(const Path& dir) { return fs::read_file(artifact_bin(dir)); }

// A missing bundle and one that cannot be read both come back as none.
std::optional<std::string> read_staged_docs(const Path& dir) {
  auto bytes = fs::read_file(staged_docs_path(dir));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> read_staged_platform(const Path& dir) {
  return as_string(member_of_file(dir / "platform.json", "platform"));
}

// Read straight from the metadata text with no signature check, so it works for both kinds of
// release but proves nothing about who wrote the value.
std::optional<std::string> metadata_channel(const wire::SignedRelease& r) {
  return as_string(member_of_text(r.metadata_json, "channel"));
}

std::optional<std::uint64_t> metadata_version(const wire::SignedRelease& r) {
  return as_u64(member_of_text(r.metadata_json, "version"));
}

std::optional<std::string> staged_product_version(const wire::SignedRelease& r) {
  auto v = as_string(member_of_text(r.metadata_json, "product_version"));
  // An empty product version is treated like a missing one, so callers have a single case to
  // handle.
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> staged_release_channel(const Path& dir) {
  auto staged = read_staged_release(dir);
  if (!staged) return std::nullopt;
  return metadata_channel(envelope_of(*staged));
}

std::optional<std::uint64_t> staged_release_version(const Path& dir) {
  auto staged = read_staged_release(dir);
  if (!staged) return std::nullopt;
  return metadata_version(envelope_of(*staged));
}

// With version 12 staged, asking for 12 gives the digest and asking for 11 gives none. None also
// results when a set has no entry for this build's platform.
std::optional<std::string> staged_artifact_digest(const Path& dir, std::uint64_t version) {
  auto staged = read_staged_release(dir);
  if (!staged) return std::nullopt;
  const auto& env = envelope_of(*staged);
  std::optional<std::string> digest;
  if (std::holds_alternative<StagedSet>(*staged)) {
    auto m = wire::UpdateSetMetadata::from_json(env.metadata_json);
    if (!m || m->version != version) return std::nullopt;
    auto a = m->artifacts.find(std::string(update_verify::platform_key));
    if (a == m->artifacts.end()) return std::nullopt;
    digest = a->second.artifact_sha256;
  } else {
    auto m = wire::ReleaseMetadata::from_json(env.metadata_json);
    if (!m || m->version != version) return std::nullopt;
    digest = m->artifact_sha256;
  }
  // Both branches above either set the digest or return. Lower case lets callers compare it
  // directly with a computed lower-case digest.
  return proto::text::ascii_lower(*digest);
}

IoResult<void> write_applied_version(const Path& dir, std::uint64_t version) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = version;
  return write_compact(dir, "applied.json", j);
}

std::optional<std::uint64_t> read_applied_version(const Path& dir) {
  return as_u64(member_of_file(dir / "applied.json", "version"));
}

IoResult<void> write_applied_state(const Path& dir, const wire::AppliedRecord& rec) {
  if (auto d = fs::create_dirs(dir); !d) return d;
  return store::save_state(dir / "applied-state.json", wire::write_applied_record(rec), false);
}

// A missing, unreadable or unparsable record reads as none, just as on a node that never applied
// an update.
std::optional<wire::AppliedRecord> read_applied_state(const Path& dir) {
  auto text = fs::read_state_file(dir / "applied-state.json");
  if (!text) return std::nullopt;
  auto r = wire::read_applied_record(*text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<std::uint64_t> quarantined_version(const Path& dir) {
  auto state = read_applied_state(dir);
  // `rb` points into `state`, which therefore has to stay in scope until the version is read.
  auto* rb = state ? std::get_if<wire::applied::RolledBack>(&state->v) : nullptr;
  if (!rb) return std::nullopt;
  return rb->quarantine_version;
}

IoResult<void> write_last_outcome(const Path& dir, std::string_view outcome) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["outcome"] = std::string(outcome);
  return write_compact(dir, "last-outcome.json", j);
}

std::optional<std::string> read_last_outcome(const Path& dir) {
  return as_string(member_of_file(dir / "last-outcome.json", "outcome"));
}

}  // namespace qel::client::selfupdate
