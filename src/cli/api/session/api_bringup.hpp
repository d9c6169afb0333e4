// Binding a harness session to an endpoint's perch, shared by listen and bind: the
// new info.json under the perch's info lock, the ready marker, the session log and
// the perch's api token; and the verdicts of a refused bind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qel::cli::api {

enum class BindRole : std::uint8_t { Listen, Bind };

struct BringUp {
  std::string id;
  std::string session_id;
  std::uint32_t anchor = 0;
  std::optional<std::string> adapter_spec;
  std::optional<std::string> subnet;
  std::string endpoint_type = "live_agent";
  BindRole role = BindRole::Listen;
  std::optional<std::string> cwd;
};

namespace bind {
struct Bound { std::string token; };
struct NoSeed { std::uint32_t pid = 0; };
struct StaleSeed { std::uint32_t pid = 0; };
struct EmptySession {};
struct Conflict { std::string id; std::string session; };
struct AnchorRefused { std::string reason; };
struct PsycheCustodySquat { std::string id; std::string psyche; };
struct IoFailure { std::string text; };
}  // namespace bind

struct BindOutcome {
  std::variant<bind::Bound, bind::NoSeed, bind::StaleSeed, bind::EmptySession, bind::Conflict, bind::AnchorRefused,
               bind::PsycheCustodySquat, bind::IoFailure>
      v;
  const bind::Bound* bound() const { return std::get_if<bind::Bound>(&v); }
  static BindOutcome io_from(std::string text) { return {bind::IoFailure{std::move(text)}}; }
  // Writes the verdict of a refusing outcome to standard error; nothing for Bound.
  void report() const;
};

BindOutcome bring_up_endpoint(const BringUp& in);

}  // namespace qel::cli::api
