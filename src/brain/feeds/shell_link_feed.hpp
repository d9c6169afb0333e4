// Shell actions across nodes: the node that hosts a shell serves one request of its
// owner's node (cmd, drive or relink) on a mesh stream, and the owner's node asks for
// one. The asker is the connection's proven node; an asker the owner's SHELL_LINK
// rules refuse gets no reply line, only the end of the stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain/dispatch/serve.hpp"
#include "client/brain_client.hpp"
#include "platform/result.hpp"
#include "wire/local/minter.hpp"
#include "wire/mesh/peer_records.hpp"

namespace qel::brain::feeds {

struct ShellLinkServeOutcome {
  enum class Kind : std::uint8_t { Refused, Ok, Failed, BadRequest } kind = Kind::Refused;
  std::string text;
  // Refused, Ok("..."), Failed("..."), BadRequest("...").
  std::string debug() const;
};

// The reply to one request and what the handler reports for it, the action run.
struct ShellLinkAnswer {
  wire::ShellLinkReply reply;
  ShellLinkServeOutcome outcome;
};
ShellLinkAnswer run_shell_link_action(const std::filesystem::path& vunery, const wire::ShellLinkRequest& req);

qel::Result<ShellLinkServeOutcome, platform::IoError> serve_link_stream(client::BrokerClient& b,
                                                                         std::uint64_t stream_id,
                                                                         std::string_view peer,
                                                                         const std::filesystem::path& vunery);

struct RemoteLinkOutcome {
  enum class Kind : std::uint8_t { Ok, NoShell, Failed, Ended, Refused } kind = Kind::Ended;
  std::string detail;  // Ok, Failed, Refused
};
qel::Result<RemoteLinkOutcome, platform::IoError> request_remote(client::BrokerClient& b, std::uint64_t conn_id,
                                                                 const wire::ShellLinkRequest& req, std::uint64_t op,
                                                                 wire::msg::Minter minter);

WorkerOutcome shell_link_stream(dispatch::StreamCall& call);

}  // namespace qel::brain::feeds
