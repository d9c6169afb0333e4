// The daemon's digest pipe: per endpoint the turns of the last digest built and a
// version, a fresh build for every request that names the endpoint and, while one is
// subscribed, for every change to what the digest is built from; and a push of each
// change to the connections that subscribed to it. Nothing is kept on disk.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/chan.hpp"
#include "platform/io_error.hpp"
#include "platform/local_socket.hpp"
#include "platform/result.hpp"
#include "proto/json.hpp"
#include "wire/local/envelope.hpp"
#include "wire/local/msg_digest.hpp"

namespace qel::client::digesthub {

using platform::IoError;
using wire::msg::DigestOverride;
using wire::msg::DigestResult;
using wire::msg::DigestUpdate;
using wire::msg::Turn;

// One subscription's sending end, by the number its connection took it under.
struct Subscriber {
  std::uint64_t id = 0;
  platform::chan::Sender<DigestUpdate> tx;
};

struct HubEntry {
  std::vector<Turn> turns;
  std::vector<Subscriber> subscribers;
  std::uint64_t version = 0;
};

struct DigestHub {
  std::mutex mu;
  std::map<std::string, HubEntry> entries;
  std::uint64_t next_subscriber = 1;
};

// Stores a newly built digest; a change raises the version and is pushed to every
// subscriber still there. Gives the turns now stored and the version.
std::pair<std::vector<Turn>, std::uint64_t> publish(DigestHub& hub, const std::string& id, std::vector<Turn> turns);

// Binds the pipe and accepts until an accept fails; each connection on a thread of
// its own. Returns only with the error that ended it, once the connections still open
// are cut and their threads joined; a stop request shuts the listener, which removes
// its socket.
IoError run_server(std::string_view pipe_name, std::shared_ptr<DigestHub> hub, std::stop_token stop = {});
// A stop on `stop` ends a subscription; the caller cuts the stream for the rest. A
// subscription ends as soon as its client hangs up, and leaves nothing in the hub.
void serve_connection(platform::LocalStream conn, DigestHub& hub, std::stop_token stop = {});

// A digest, or an update, too big for one frame of the pipe travels as pieces of its
// payload's JSON text, a frame each, and is read back whole. Past `bound` bytes of that
// text the hub answers an "error" frame that gives the bound instead, and the reader
// takes no more than `bound` either: what either side holds of one digest stays bounded.
inline constexpr std::string_view part_kind = "digest_part";
inline constexpr std::size_t whole_bound = 64u * 1024u * 1024u;
// Fails after the refusal is written too, so that a subscription ends with it.
qel::Result<void, IoError> write_whole(const platform::LocalStream& conn, std::string_view kind,
                                       proto::json::JsonValue payload, std::size_t bound = whole_bound);
// The same for a payload already written as compact JSON text.
qel::Result<void, IoError> write_whole_text(const platform::LocalStream& conn, std::string_view kind,
                                            std::string payload_text, std::size_t bound = whole_bound);
// The next frame, or the record its pieces make; an "error" frame as it came.
qel::Result<wire::Envelope, IoError> read_whole(const platform::LocalStream& conn, std::size_t bound = whole_bound);
// The words of an "error" frame that came instead of what was asked for.
std::optional<std::string> refused_in_words(const wire::Envelope& env);

// ---- clients ----
qel::Result<platform::LocalStream, IoError> dial(std::string_view pipe_name);
qel::Result<DigestResult, IoError> fetch_digest(std::string_view pipe_name, std::string_view id,
                                                const DigestOverride& over);
// Asks for a rebuild and reads nothing back.
qel::Result<void, IoError> notify_reproject(std::string_view pipe_name, std::string_view id);

}  // namespace qel::client::digesthub
