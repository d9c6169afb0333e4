#include "cli/api/session/api_auth.hpp"

#include <cstdlib>
#include <algorithm>
#include <system_error>
#include <vector>

#include "cli/core/output.hpp"
#include "platform/fs/fs.hpp"
#include "crypto/random.hpp"
#include "platform/result.hpp"
#include "platform/fs/secret_file.hpp"
#include "platform/settings.hpp"
#include "platform/utf8.hpp"
#include "proto/json_build.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli::api {

namespace {

// Set, not empty and valid UTF-8, as the table's text settings read.
std::optional<std::string> env_text(std::string_view env) {
  const char* v = std::getenv(std::string(env).c_str());
  if (!v || !*v) return std::nullopt;
  std::string s(v);
  if (!platform::utf8::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<std::string> resolve_one(const std::optional<std::string>& given, std::optional<std::string> from_env) {
  if (given) {
    if (given->empty()) return std::nullopt;
    return *given;
  }
  return from_env;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

// Whether the recorded owner may still hold the perch: its process is still the one
// recorded.
bool owner_alive(const store::InfoJson& rec) { return store::info_json::runs_as_recorded(rec); }

bool held_elsewhere(const Path& vunery, std::string_view own_id, std::string_view sid) {
  for (const auto& dir : store::perch::list_all_perch_dirs(vunery)) {
    auto rec = store::info_json::read(dir);
    if (!rec || rec->id == own_id) continue;
    if (!rec->session_id.empty() && rec->session_id == sid) return true;
  }
  return false;
}

// Re-reads and rewrites the record under its lock; the session id that was there.
std::optional<std::string> repin(const Path& dir, std::string_view sid) {
  auto lock = store::info_json::lock(dir);
  if (!lock) return std::nullopt;
  auto rec = store::info_json::read(dir);
  if (!rec) return std::nullopt;
  std::string old = rec->session_id;
  rec->session_id = std::string(sid);
  if (!store::info_json::write(dir, *rec)) return std::nullopt;
  return old;
}

}  // namespace

std::optional<std::string> find_psyche_by_session(const Path& base, std::string_view session_id) {
  std::error_code ec;
  std::vector<Path> perches;
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) perches.push_back(it->path());
  std::sort(perches.begin(), perches.end());
  for (const auto& p : perches) {
    std::error_code ec2;
    std::vector<Path> nested;
    for (std::filesystem::directory_iterator it(p / "nested", ec2), end; !ec2 && it != end; it.increment(ec2))
      nested.push_back(it->path());
    std::sort(nested.begin(), nested.end());
    for (const auto& n : nested) {
      auto text = platform::fs::read_state_file(n / "psyche-custody.json");
      if (!text) continue;
      auto j = proto::json::parse_value(*text);
      if (!j) continue;
      auto sid = proto::json::member(*j, "session_id");
      auto sid_text = sid ? proto::json::string_of(*sid) : std::nullopt;
      if (!sid_text) continue;
      if (proto::text::trim(*sid_text) == session_id) return n.filename().string();
    }
  }
  return std::nullopt;
}

CallerProof token_source(const std::optional<std::string>& token, const std::optional<std::string>& session_id) {
  return CallerProof{resolve_one(token, platform::settings::text(platform::settings::Key::ApiToken)),
                     resolve_one(session_id, env_text(kSessionEnv))};
}

std::string bound_line(std::string_view id) {
  return "BOUND:" + std::string(id) + " token=<in " + std::string(kTokenFile) + ">";
}

std::optional<std::string> read_api_token(const Path& perch) {
  auto text = platform::fs::read_state_file(perch / kTokenFile);
  if (!text || !platform::fs::is_utf8(*text)) return std::nullopt;
  auto t = proto::text::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

qel::Result<void, platform::IoError> write_api_token(const Path& perch, std::string_view token) {
  return platform::fs::write_secret_atomic(perch / kTokenFile, token);
}

std::string mint_api_token() {
  std::uint8_t bytes[32];
  crypto::random::fill(bytes);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xf]);
  }
  crypto::random::wipe(bytes);
  return out;
}

AuthOutcome authenticate_caller(std::string_view id, const CallerProof& proof) {
  Path dir = store::perch::endpoint_dir(id);
  auto rec = store::info_json::read(dir);
  if (!rec) return AuthOutcome::NoEndpoint;

  if (proof.token) {
    if (auto held = read_api_token(dir); held && equal_in_constant_time(*held, *proof.token))
      return AuthOutcome::Accepted;
  }
  if (!proof.session_id || rec->session_id.empty()) return AuthOutcome::Refused;
  const std::string& sid = *proof.session_id;
  if (rec->session_id == sid) return AuthOutcome::Accepted;

  // Dead-owner rescue: a new session may take over a perch whose owner is gone.
  if (owner_alive(*rec)) return AuthOutcome::Refused;
  const Path vunery = store::perch::vunery_dir();
  if (held_elsewhere(vunery, rec->id, sid)) return AuthOutcome::Refused;
  if (auto psyche = find_psyche_by_session(vunery, sid)) {
    proto::oneline::emit("PSYCHE_CUSTODY_SQUAT:" + std::string(id) + " dead-owner re-pin refused — the presented session id is psyche " +
                   *psyche + "'s own custody sid");
    return AuthOutcome::Refused;
  }
  auto old = repin(dir, sid);
  if (!old) return AuthOutcome::Refused;
  const std::uint32_t* pid = rec->pid.number();
  proto::oneline::emit("SESSION_REPIN:" + std::string(id) + ": dead owner (pid " + (pid ? std::to_string(*pid) : "?") +
                 ") — re-pinned session " + *old + " -> " + sid + " (dead-owner rescue)");
  return AuthOutcome::Accepted;
}

AuthOutcome authenticate_parent(std::string_view worker_id, const CallerProof& proof) {
  Path dir = store::perch::endpoint_dir(worker_id);
  auto rec = store::info_json::read(dir);
  if (!rec) return AuthOutcome::NoEndpoint;
  if (!proof.session_id) return AuthOutcome::Refused;
  if (rec->session_id == *proof.session_id) return AuthOutcome::Accepted;
  // <parent perch>/nested/<worker>: two levels up is the parent's perch.
  Path parent = dir.parent_path().parent_path();
  if (auto p = store::info_json::read(parent); p && p->session_id == *proof.session_id) return AuthOutcome::Accepted;
  return AuthOutcome::Refused;
}

int run_authenticated(std::string_view id, const AuthFlags& flags, const Body& body) {
  AuthFlags copy = flags;
  auto proof = token_source(copy.token, copy.session_id);
  switch (authenticate_caller(id, proof)) {
    case AuthOutcome::Accepted: return body();
    case AuthOutcome::NoEndpoint:
      proto::oneline::emit("NO_ENDPOINT:" + std::string(id) + " has no perch to authenticate against");
      return 1;
    case AuthOutcome::Refused: break;
  }
  proto::oneline::emit("AUTH_REFUSED:" + std::string(id) + " (need --token or matching --session-id)");
  return 1;
}

int run_parent_authenticated(std::string_view id, const AuthFlags& flags, const Body& body) {
  AuthFlags copy = flags;
  auto proof = token_source(copy.token, copy.session_id);
  switch (authenticate_parent(id, proof)) {
    case AuthOutcome::Accepted: return body();
    case AuthOutcome::NoEndpoint:
      proto::oneline::emit("NO_ENDPOINT:" + std::string(id) + " has no perch to authenticate against");
      return 1;
    case AuthOutcome::Refused: break;
  }
  proto::oneline::emit("AUTH_REFUSED:" + std::string(id) +
                 " (need a matching --session-id: the parent's current or the worker's registration sid)");
  return 1;
}

}  // namespace qel::cli::api
