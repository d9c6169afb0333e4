// How an api caller proves that it belongs to the perch it acts on: the perch's
// capability token (api.token) or the session id recorded in its info.json, with the
// re-pin of a perch whose owner process died.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/api/defs_api.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::cli::api {

using Path = std::filesystem::path;

// A present field is never empty.
struct CallerProof {
  std::optional<std::string> token;
  std::optional<std::string> session_id;
  bool operator==(const CallerProof&) const = default;
};

enum class AuthOutcome : std::uint8_t { Accepted = 0, NoEndpoint = 1, Refused = 2 };

inline constexpr std::string_view kTokenFile = "api.token";
inline constexpr std::string_view kSessionEnv = "VUN_SESSION_ID";

// An option given (even empty) wins; an absent one falls back to its variable.
CallerProof token_source(const std::optional<std::string>& token, const std::optional<std::string>& session_id);

// The bound line names where the token is, never the token: a session's terminal is
// seen by every watcher of it. "BOUND:{id} token=<in api.token>".
std::string bound_line(std::string_view id);

std::optional<std::string> read_api_token(const Path& perch);
// Owner-only mode, replaced atomically, exactly the token's bytes.
qel::Result<void, platform::IoError> write_api_token(const Path& perch, std::string_view token);
// 64 lower-case hex digits of 32 random bytes.
std::string mint_api_token();

// The psyche perch (one level inside some perch's `nested`) whose custody record
// names this session, or none.
std::optional<std::string> find_psyche_by_session(const Path& base, std::string_view session_id);

AuthOutcome authenticate_caller(std::string_view id, const CallerProof& proof);
AuthOutcome authenticate_parent(std::string_view worker_id, const CallerProof& proof);

using Body = std::function<int()>;
int run_authenticated(std::string_view id, const AuthFlags& flags, const Body& body);
int run_parent_authenticated(std::string_view id, const AuthFlags& flags, const Body& body);

}  // namespace qel::cli::api
