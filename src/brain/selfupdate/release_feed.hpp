// Releases passed between the nodes of a subnet over one mesh stream per pull, as
// NDJSON update records: the serving side answers from this node's staging directory;
// the pulling side asks a peer for something newer than a floor, verifies what it gets
// with the binary, and stages it. Nothing is applied here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "brain/dispatch/serve.hpp"
#include "client/brain_client.hpp"
#include "client/update/update_verify.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "store/trust/subnet_records.hpp"

namespace qel::brain::selfupdate {

using Path = std::filesystem::path;

// What serving one update stream came to.
struct ReleaseServeOutcome {
  enum class Kind : std::uint8_t { Served, UpToDate, Refused, Failed, Detached, StatusServed } kind = Kind::UpToDate;
  std::uint64_t bytes = 0;  // Served
  std::string text;         // Failed
  // "Served { bytes: 5 }", "UpToDate", "Failed(\"…\")", …
  std::string debug() const;
};

// Answers the stream's query (or status query) from `staging`: an offer only to a live
// member of the roster, and only for a staged release newer than the asker's version on
// the asker's channel; then the binary in chunks of at most 65,536 bytes.
qel::Result<ReleaseServeOutcome, platform::IoError> serve_release_pull(client::BrokerClient& b, std::uint64_t stream_id,
                                                                       std::string_view remote_node,
                                                                       const Path& staging,
                                                                       const store::RosterStore& roster);

// The dispatch worker's handler of an inbound update stream: serves it from the
// state home's releases with the roster as it is now.
WorkerOutcome release_stream(dispatch::StreamCall& call);

namespace uv = client::update_verify;

struct PullUpToDate {};
struct PullStaged {
  uv::ArtifactCompat compat;
};
struct PullRejected {
  uv::ReleaseVerifyError error;
};
struct PullFailed {
  platform::IoError error;
};
using ReleasePullOutcome = std::variant<PullUpToDate, PullStaged, PullRejected, PullFailed>;

// The platform this node asks a peer for.
inline constexpr std::string_view pull_platform = uv::platform_key;

// Asks the peer on `conn_id` for a release newer than `keys.version_floor` on
// `keys.pinned_channel`, verifies the offer and the binary against `keys`, and stages
// what verifies (whatever its compatibility: the apply judges that). The binary goes
// through "pull-{op}.artifact" in `scratch`.
ReleasePullOutcome pull_release_from_peer(client::BrokerClient& b, std::uint64_t conn_id, std::uint64_t op_id,
                                          uv::RunningAbi running, const uv::TrustedKeySet& keys,
                                          const Path& staging, const Path& scratch);

}  // namespace qel::brain::selfupdate
