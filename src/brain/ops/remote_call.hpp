// The shape every one-request, one-reply cross-node operation shares: open a mesh
// stream on a dialled connection, write the record as the stream's only line with
// finish set, subscribe, and wait for the first reply line that decodes. The record's
// write goes on for as long as the peer keeps taking it; the reply wait starts once it
// is written and ends at the deadline (the connection's operation timeout, at most
// 10 s), which data for the stream moves forward again; past it, while the connection
// has brought the peer's bytes within that budget, up to three budgets past the
// stream's last data.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <string>
#include <string_view>

#include "client/brain_client.hpp"
#include "platform/result.hpp"
#include "wire/local/minter.hpp"

namespace qel::brain::ops {

// A reply whose connection keeps bringing the peer's bytes is waited for at most this many
// budgets past the stream's last data: it may be on its way behind them, yet a peer whose
// other feeds move while it never answers holds the wait no longer.
inline constexpr int kMovingReplyBudgets = 3;

struct Peer {
  std::uint64_t conn_id = 0;
  std::string node_id_hex;
};

enum class CallEnd : std::uint8_t { Answered, NoReply, TimedOut };

// `decode` returns true once a line is a reply (and keeps it); lines it refuses are
// skipped. Broker and connection errors are the failure; `description` names the
// operation in the refusal of a connection that cannot time out. With a minter the
// stream is opened under (`minter`, `op`), so a repeated open is applied once.
qel::Result<CallEnd, platform::IoError> call_remote(client::BrokerClient& b, const Peer& peer, std::string_view description,
                                                   std::string_view record_line,
                                                   const std::function<bool(std::string_view line)>& decode,
                                                   std::uint64_t op = 0,
                                                   std::optional<wire::msg::Minter> minter = std::nullopt);

// The two halves of `call_remote`, for a caller that must tell a failure before its
// record was handed to the broker from one after.
// The stream opened on the connection and the record written as its only line, finish
// set: the stream's id.
qel::Result<std::uint64_t, platform::IoError> put_request(client::BrokerClient& b, const Peer& peer,
                                                          std::string_view record_line, std::uint64_t op = 0,
                                                          std::optional<wire::msg::Minter> minter = std::nullopt);
// `put_request` in its two steps, for a caller that must also tell a failure before the
// record's write was asked of the broker (nothing went) from one after (it may have).
// The stream opened for the record, refused when no node takes a first record that long;
// `urgent`: its bytes go before the connection's bulk (a message's).
struct RequestStream {
  std::uint64_t id = 0;
  // Its broker tells when all of a write went out (so a link to it that breaks before
  // that leaves the write cut); an older one does not.
  bool tells_whole = false;
};
qel::Result<RequestStream, platform::IoError> open_request_stream(client::BrokerClient& b, const Peer& peer,
                                                                  std::string_view record_line, std::uint64_t op = 0,
                                                                  std::optional<wire::msg::Minter> minter = std::nullopt,
                                                                  bool urgent = false);
// The record written on `stream` as its only line, finish set; answered once the broker
// wrote it (its write bounded by time without progress, and so the wait for its answer).
qel::Result<void, platform::IoError> write_request(client::BrokerClient& b, const RequestStream& stream,
                                                   std::string_view record_line);
// A wait that failed: the broker's refusal, or the link to the broker itself broke (its
// daemon went away), so whatever was handed over may have gone out all the same.
struct AwaitFailure {
  platform::IoError error;
  bool link_lost = false;
};
// Subscribes to `stream` from its start and waits for the first reply line `decode`
// takes, until `deadline`, which data for the stream moves forward by `description`'s bound.
qel::Result<CallEnd, AwaitFailure> await_answer(client::BrokerClient& b, std::uint64_t stream,
                                                std::string_view description, client::Instant deadline,
                                                const std::function<bool(std::string_view line)>& decode);

// The first reply line that reads as `Reply`, or how the call ended without one.
struct NoReply {
  bool operator==(const NoReply&) const = default;
};
struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};
template <class Reply>
using Answer = std::variant<Reply, NoReply, TimedOut>;

template <class Reply>
qel::Result<Answer<Reply>, platform::IoError> call_for(client::BrokerClient& b, const Peer& peer,
                                                      std::string_view description, std::string_view record_line) {
  std::optional<Reply> reply;
  auto end = call_remote(b, peer, description, record_line, [&](std::string_view line) {
    auto r = Reply::from_json_line(line);
    if (r) reply = std::move(*r);
    return r.has_value();
  });
  if (!end) return std::unexpected(end.error());
  if (*end == CallEnd::TimedOut) return Answer<Reply>{TimedOut{}};
  if (*end == CallEnd::NoReply) return Answer<Reply>{NoReply{}};
  return Answer<Reply>{std::move(*reply)};
}

}  // namespace qel::brain::ops
