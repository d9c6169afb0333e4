// Roster snapshot files and the outcome texts of three kinds of inbound peer stream.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "wire/files/instance.hpp"

namespace qel::wire {

// One subnet's roster: the rows under each endpoint id and the label of each node,
// both ordered by key bytes.
struct RosterSnapshot {
  std::map<std::string, std::vector<Instance>> by_id;
  std::map<std::string, NodeLabel> node_labels;
  bool operator==(const RosterSnapshot&) const = default;
};

// The file text: the pretty form (two-space indent, `{}` and `[]` when empty), both
// members always, the rows' optional fields left out when empty.
std::string write_roster_snapshot(const RosterSnapshot& snap);

// How a shell-link stream ended.
struct ShellLinkOutcome {
  struct Refused {};
  struct Ok { std::string text; };
  struct Failed { std::string text; };
  struct BadRequest { std::string text; };
  std::variant<Refused, Ok, Failed, BadRequest> v;
};

// How a digest-pull stream ended.
struct DigestPullOutcome {
  struct Ok {
    std::string endpoint;
    std::uint64_t turns = 0;
  };
  struct NoDigest { std::string text; };
  struct Failed { std::string text; };
  struct Refused {};
  struct BadRequest { std::string text; };
  std::variant<Ok, NoDigest, Failed, Refused, BadRequest> v;
};

// How a serve-probe stream ended.
struct ServeProbeOutcome {
  struct Answered {
    std::string subnet;
    bool serving = false;
  };
  struct BadRequest { std::string text; };
  std::variant<Answered, BadRequest> v;
};

// The outcome in debug form: `Refused`, `Ok("text")`, `Ok { endpoint: "e", turns: 3 }`.
std::string outcome_text(const ShellLinkOutcome& o);
std::string outcome_text(const DigestPullOutcome& o);
std::string outcome_text(const ServeProbeOutcome& o);

}  // namespace qel::wire
