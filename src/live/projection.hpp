// How recorded harness activity becomes a digest: the contract lines (a user input, an
// agent reply, a tool call, a context note), their readers, and the fold of those
// records into the last few user turns. Pure functions: no files, no state.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "wire/local/msg_digest.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
template <class E>
struct EnumDef;
}  // namespace qel::proto::json

namespace qel::live::projection {

using wire::msg::DigestEntry;
using wire::msg::Turn;

enum class Role : std::uint8_t { Input, Agent, Tool };
const proto::json::EnumDef<Role>& enum_def(Role);

struct ToolRef {
  std::string name;
  std::string arg;
  static const proto::json::RecordDef<ToolRef>& json_def();
  bool operator==(const ToolRef&) const = default;
};

// One line of an extractor's output or of digest.log.
struct DigestRecord {
  Role role = Role::Input;
  std::string text;
  std::optional<ToolRef> tool;
  std::optional<std::string> ts;  // opaque, copied as the harness wrote it
  static const proto::json::RecordDef<DigestRecord>& json_def();
  bool operator==(const DigestRecord&) const = default;
};

// A note the system itself writes into digest.log.
struct ContextRecord {
  std::string context_kind;
  std::string body;
  std::optional<std::string> ts;
  static const proto::json::RecordDef<ContextRecord>& json_def();
  bool operator==(const ContextRecord&) const = default;
};

struct ContractError {
  enum class Kind : std::uint8_t { NotValid, ToolWithoutToolObject } kind = Kind::NotValid;
  std::string reason;  // NotValid: the JSON reader's text
  std::string text() const;
  bool operator==(const ContractError&) const = default;
};

qel::Result<DigestRecord, ContractError> parse_record_line(std::string_view line);
std::optional<DigestRecord> try_record_line(std::string_view line);
// None for anything that is not an object with a `context_kind` key, or that does not
// read as a note.
std::optional<ContextRecord> parse_context_line(std::string_view line);

// ---- the fold ----

struct RecordItem {
  DigestRecord record;
  std::uint64_t seq = 0;
};
struct BoundaryItem {
  std::string kind;  // how the next harness run began: "boot", "clear" or "compact"
  std::optional<std::string> ts;
};
using ProjectionItem = std::variant<RecordItem, ContextRecord, BoundaryItem>;

inline constexpr std::uint64_t every_turn = std::numeric_limits<std::uint64_t>::max();

struct ProjectionParams {
  std::uint64_t window_turns = 3;
  std::uint64_t arg_truncation = 25;
  bool sprint_collapse = true;
  bool idle = false;  // false: the last turn may still grow
};

std::vector<Turn> project(const std::vector<ProjectionItem>& items, const ProjectionParams& params);
// Records without positions (the adapter proof): every turn counts for the window, and
// nothing is trimmed or marked partial.
std::vector<Turn> project_records(const std::vector<DigestRecord>& records, const ProjectionParams& params);

// The last `window_turns` input turns with what follows the first dropped one, then
// leading boundary-only turns dropped.
void keep_window(std::vector<Turn>& turns, std::uint64_t window_turns);
// Characters, not bytes; a cut text ends in U+2026.
std::string truncate_chars(std::string_view text, std::uint64_t n);

}  // namespace qel::live::projection
