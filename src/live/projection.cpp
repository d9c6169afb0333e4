/*
 * Turns JSON log lines into typed records and folds such records into turns. A line is first
 * mended where half a surrogate pair would make the strict reader refuse it, then parsed by the
 * record definitions. The fold walks its items in the order given, without sorting, and keeps one
 * open turn that an input or a boundary closes. Both projections share it: project also takes
 * context and boundaries, keeps positions and marks an unfinished last turn, while project_records
 * takes digest records alone and keeps no positions.
 */
#include "live/projection.hpp"

#include "crypto/hex.hpp"
#include "proto/json_codec.hpp"
#include "proto/text.hpp"
#include "wire/codec/codec_util_impl.hpp"

namespace qel::live::projection {

namespace json = proto::json;
using json::field;
using R = json::Read;
using W = json::Write;

const json::EnumDef<Role>& enum_def(Role) {
  static const json::EnumDef<Role> d{"Role", {{Role::Input, "input"}, {Role::Agent, "agent"}, {Role::Tool, "tool"}}};
  return d;
}

const json::RecordDef<ToolRef>& ToolRef::json_def() {
  static const json::RecordDef<ToolRef> d{
      "ToolRef", {field("name", &ToolRef::name), field("arg", &ToolRef::arg, R::Defaulted)}};
  return d;
}

const json::RecordDef<DigestRecord>& DigestRecord::json_def() {
  using T = DigestRecord;
  // `tool` is optional even for the tool role, so parse_record_line has to check that pairing
  // itself. An unset `tool` or `ts` is left out when written.
  static const json::RecordDef<T> d{"DigestRecord",
                                    {field("role", &T::role), field("text", &T::text, R::Defaulted),
                                     field("tool", &T::tool, R::OptionalDefaultNone, W::SkipNone),
                                     field("ts", &T::ts, R::OptionalDefaultNone, W::SkipNone)}};
  return d;
}

const json::RecordDef<ContextRecord>& ContextRecord::json_def() {
  using T = ContextRecord;
  static const json::RecordDef<T> d{"ContextRecord",
                                    {field("context_kind", &T::context_kind), field("body", &T::body, R::Defaulted),
                                     field("ts", &T::ts, R::OptionalDefaultNone)}};
  return d;
}

namespace {

// The UTF-16 unit of a `\uXXXX` escape at `at`, if one stands there.
std::optional<std::uint32_t> escaped_unit(std::string_view line, std::size_t at) {
  // `at` must not exceed the line's size, or the unsigned subtraction would wrap. An `at` equal to
  // the size is fine and finds nothing.
  if (line.size() - at < 6 || line[at] != '\\' || line[at + 1] != 'u') return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int h = crypto::hex::digit_value(line[k]);
    if (h < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  return v;
}

bool leading_half(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool trailing_half(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// A harness that writes its log from UTF-16 text may escape half a surrogate pair on its
// own (`\ud800`), which names no character and which the strict reader refuses. Such an
// escape is read as U+FFFD, as the JSON writer shows what is not text, so the record
// shows rather than being dropped; every other escape is left to the reader.
std::string mend_lone_surrogates(std::string_view line) {
  if (line.find("\\u") == std::string_view::npos) return std::string(line);
  std::string out;
  // The result is as long as the input, since a replaced escape and its replacement both take six
  // characters.
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] != '\\') {
      out.push_back(line[i++]);
      continue;
    }
    const auto unit = escaped_unit(line, i);
    if (!unit) {  // another escape, whole, so that `\\u` stays two characters and a `u`
      out.append(line.substr(i, 2));
      i += 2;
      continue;
    }
    if (leading_half(*unit)) {
      if (const auto next = escaped_unit(line, i + 6); next && trailing_half(*next)) {
        out.append(line.substr(i, 12));
        i += 12;
        continue;
      }
    }
    // A trailing half that gets here has no leading half before it, because whole pairs were
    // consumed above.
    out.append(leading_half(*unit) || trailing_half(*unit) ? std::string_view("\\ufffd") : line.substr(i, 6));
    i += 6;
  }
  return out;
}

}  // namespace

std::string ContractError::text() const {
  if (kind == Kind::ToolWithoutToolObject) return "role \"tool\" without a `tool` object";
  return "not a valid contract record: " + reason;
}

qel::Result<DigestRecord, ContractError> parse_record_line(std::string_view line) {
  auto r = json::parse_record<DigestRecord>(mend_lone_surrogates(line));
  if (!r) return std::unexpected(ContractError{ContractError::Kind::NotValid, r.error().text()});
  // The reader accepts this line, as the field is optional, so the rule is applied after parsing.
  if (r->role == Role::Tool && !r->tool) return std::unexpected(ContractError{ContractError::Kind::ToolWithoutToolObject, {}});
  return std::move(*r);
}

std::optional<DigestRecord> try_record_line(std::string_view line) {
  auto r = parse_record_line(line);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<ContextRecord> parse_context_line(std::string_view line) {
  const std::string mended = mend_lone_surrogates(line);
  auto v = json::parse_value(mended);
  // The key is looked for first, so a line of another kind yields nothing rather than being read
  // as context.
  if (!v || !v->get().is_object() || !v->get().contains("context_kind")) return std::nullopt;
  auto r = json::parse_record<ContextRecord>(mended);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string truncate_chars(std::string_view text, std::uint64_t n) {
  // The clamp keeps a large count from wrapping where size_t is narrower than 64 bits.
  return proto::text::cut_chars(text, static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX)));
}

namespace {

bool boundary_only(const Turn& t) {
  if (t.input || t.entries.empty()) return false;
  for (const auto& e : t.entries)
    if (!std::holds_alternative<DigestEntry::Boundary>(e.v)) return false;
  return true;
}

// The fold of steps shared by both entry points. Positions are kept only when
// `positioned`.
class Fold {
 public:
  Fold(const ProjectionParams& p, bool positioned) : p_(p), positioned_(positioned) {}

  void record(const DigestRecord& r, std::uint64_t seq) {
    const auto pos = positioned_ ? std::optional<std::uint64_t>(seq) : std::nullopt;
    switch (r.role) {
      case Role::Input:
        // An input starts a new turn, even when its text is empty.
        close();
        cur_.input = r.text;
        cur_.input_seq = pos;
        open_ = true;
        return;
      case Role::Agent:
        // Empty agent text neither adds an entry nor opens a turn.
        if (r.text.empty()) return;
        add(DigestEntry::Agent{r.text, pos, r.ts});
        open_ = true;
        return;
      case Role::Tool: {
        if (!r.tool) return;
        wire::msg::ToolUse use{r.tool->name, truncate_chars(proto::text::trim(r.tool->arg), p_.arg_truncation)};
        // Only the newest entry can be extended, so agent text or context between two tool uses
        // starts a new sprint.
        auto* last = cur_.entries.empty() ? nullptr : std::get_if<DigestEntry::ToolSprint>(&cur_.entries.back().v);
        if (p_.sprint_collapse && last) {
          last->tools.push_back(std::move(use));
          // A sprint carries the position and time of its latest tool: uses at 4, 5 and 6 collapse
          // into one entry at 6.
          last->seq = pos;
          last->ts = r.ts;
        } else {
          add(DigestEntry::ToolSprint{{std::move(use)}, pos, r.ts});
        }
        open_ = true;
        return;
      }
    }
  }

  void context(const ContextRecord& c) {
    add(DigestEntry::Context{c.context_kind, c.body, c.ts});
    open_ = true;
  }

  void boundary(const BoundaryItem& b) {
    // The open turn is closed first, so the boundary stands after it as a turn of its own.
    close();
    out_.push_back(Turn{std::nullopt, {DigestEntry{DigestEntry::Boundary{b.kind, b.ts}}}, std::nullopt, false});
  }

  std::vector<Turn> finish() {
    close();
    return std::move(out_);
  }

 private:
  // Made in place: g++ 12 takes the move of a whole entry's variant for a read of
  // storage that is not set.
  template <class T>
  void add(T entry) {
    cur_.entries.emplace_back().v.emplace<T>(std::move(entry));
  }

  void close() {
    if (!open_) return;
    out_.push_back(std::move(cur_));
    // A moved-from optional still counts as set, so without a fresh Turn the next one could seem
    // to have an input.
    cur_ = Turn{};
    open_ = false;
  }

  // Held by reference: the parameters must outlive the fold.
  const ProjectionParams& p_;
  bool positioned_;
  std::vector<Turn> out_;
  Turn cur_;
  bool open_ = false;
};

}  // namespace

// The window counts only turns with an input, from the newest back. With inputs in turns 0, 2 and
// 3 and a window of 2, turn 0 is the third found and is erased, while turn 1 stays unless it holds
// nothing but boundaries.
void keep_window(std::vector<Turn>& turns, std::uint64_t window_turns) {
  if (window_turns != every_turn) {
    std::uint64_t count = 0;
    for (std::size_t k = turns.size(); k-- > 0;) {
      if (!turns[k].input) continue;
      if (++count > window_turns) {
        turns.erase(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(k) + 1);
        break;
      }
    }
  }
  std::size_t lead = 0;
  while (lead < turns.size() && boundary_only(turns[lead])) ++lead;
  // Boundaries now at the front separate nothing that is still kept, so they go too.
  turns.erase(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(lead));
}

std::vector<Turn> project(const std::vector<ProjectionItem>& items, const ProjectionParams& params) {
  Fold fold(params, true);
  for (const auto& item : items) {
    if (const auto* r = std::get_if<RecordItem>(&item)) fold.record(r->record, r->seq);
    else if (const auto* c = std::get_if<ContextRecord>(&item)) fold.context(*c);
    else fold.boundary(std::get<BoundaryItem>(item));
  }
  auto turns = fold.finish();
  keep_window(turns, params.window_turns);
  // While the source is not idle the last turn may still grow, so it is marked partial and its
  // input, agent and sprint positions are withdrawn.
  if (!params.idle && !turns.empty()) {
    Turn& last = turns.back();
    last.partial = true;
    last.input_seq.reset();
    for (auto& e : last.entries) {
      if (auto* a = std::get_if<DigestEntry::Agent>(&e.v)) a->seq.reset();
      else if (auto* s = std::get_if<DigestEntry::ToolSprint>(&e.v)) s->seq.reset();
    }
  }
  return turns;
}

std::vector<Turn> project_records(const std::vector<DigestRecord>& records, const ProjectionParams& params) {
  Fold fold(params, false);
  for (const auto& r : records) fold.record(r, 0);
  auto turns = fold.finish();
  // Here every turn counts, with or without an input: 5 turns and a window of 3 erase the first 2.
  // The size check keeps the subtraction from reaching before the start.
  if (turns.size() > params.window_turns)
    turns.erase(turns.begin(), turns.end() - static_cast<std::ptrdiff_t>(params.window_turns));
  return turns;
}

}  // namespace qel::live::projection
