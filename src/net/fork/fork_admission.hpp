// Admitting a fork into a new endpoint on this node: one perch per name per node, so
// the new id must be valid, new here and unknown to the subnet's registry; an admitted
// fork gets a context branch copied once from the source's, a perch and its info.json.
//
// The command line's same-node fork calls admit_fork; the brain's fork feed calls
// serve_fork_request for a request from another node. Plain operations on the caller's
// thread, over the state home that QEL_HOME names.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "wire/mesh/peer_records.hpp"

namespace qel::net::fork {

struct ForkOutcome {
  enum class Kind : std::uint8_t { Forked, NoSource, Taken, NoSubnet, BadRequest, Failed };
  Kind kind = Kind::Forked;
  std::string text;  // Taken, BadRequest, Failed
  // BadRequest: the new id itself is malformed, a usage error rather than a refusal.
  bool bad_new_id = false;
  bool operator==(const ForkOutcome&) const = default;
};

// The context store as the admission uses it, opened afresh for each fork. fork_context
// gives `new_id` its own branch, a one-time copy of the source's, and fails at once
// ("context branch already exists: a-<id>") when the new id has one.
class ContextStore {
 public:
  virtual ~ContextStore() = default;
  virtual qel::Result<void, std::string> fork_context(std::string_view source,
                                                        std::string_view new_id) = 0;
};
using OpenContextStore =
    std::function<qel::Result<std::unique_ptr<ContextStore>, std::string>()>;

// This node's own context store (tracked/ in the state home), opened afresh per fork.
OpenContextStore tracked_context();

// `created` is written as the new record's `started`, in decimal seconds.
ForkOutcome admit_fork(std::string_view source, std::string_view new_id, std::string_view subnet,
                       std::uint64_t created, const OpenContextStore& open_context);

// The reply to a fork request from the node `requester` (its id in hex): none without a
// requester; the refusal when the node may not fork the source (surface FORK); else the
// admission's outcome at the current time.
std::optional<wire::ForkReply> serve_fork_request(const wire::ForkRecord& request,
                                                  std::string_view requester,
                                                  const OpenContextStore& open_context);

// The reply a peer gets for an outcome of a fork of `source` into `subnet`.
wire::ForkReply fork_reply(const ForkOutcome& o, std::string_view source, std::string_view subnet);

}  // namespace qel::net::fork
