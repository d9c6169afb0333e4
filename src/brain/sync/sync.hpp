// Context branches copied between nodes as git bundles over one mesh stream. The node
// that wants branches (the puller) asks a peer for named refs with the tips it already
// has; the peer answers with one bundle, cut at those tips, in base64 chunks sent as git
// writes them, and a closing record. The puller hands the pack to git as it arrives,
// keeps its objects apart until the whole of it checks out, then points
// refs/qel-sync/<branch> at the heads and merges branch by branch; a history that
// diverged is merged with conflict copies, never overwritten.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/brain_client.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "store/context/contextstore.hpp"
#include "store/context/syncmerge.hpp"
#include "store/trust/subnet_records.hpp"
#include "store/trust/visibility.hpp"
#include "wire/local/minter.hpp"
#include "wire/mesh/gitsync_feed.hpp"

namespace qel::brain::sync {

using Path = std::filesystem::path;

// What a serve may show to a peer: this node's subnets with their hide-new flags, the
// roster and the visibility rules.
struct OriginPolicy {
  std::vector<std::pair<std::string, bool>> subnets;
  store::RosterStore roster;
  store::VisibilityStore visibility;
};
OriginPolicy load_origin_policy();

// "p-<project>": the origin is a live member of one of the subnets. "a-<endpoint>": of
// a subnet in which the endpoint is not hidden and to which its context is synced.
// Nothing else, and nothing of one character or less.
bool ref_visible_to(const OriginPolicy& policy, std::string_view ref, std::string_view origin);

// The same rules as a pass of the pump's sync feed; `synced_only` adds the
// sync-subnet test (what a serve needs: the puller may not know the endpoint's list).
wire::SyncPullPass visibility_pass(const OriginPolicy& policy, std::string origin, bool synced_only);

// Letters, digits and '-' kept, every other character (not byte) made '_'.
std::string sanitize_file_stem(std::string_view id);

// The file in pieces of at most 65,536 bytes, each with the number of bytes before it.
qel::Result<void, platform::IoError> read_chunks(
    const Path& path, const std::function<qel::Result<void, platform::IoError>(std::uint64_t, std::string_view)>& each);

// The line of a chunk record for one sync id, written and read without the general JSON
// codec (a bundle is thousands of them): byte for byte the line the codec writes, and
// on reading only that exact form; any other line is the codec's to read.
class ChunkLine {
 public:
  // None when the codec's line for this id cannot be cut around its two values.
  static std::optional<ChunkLine> for_id(std::string_view sync_id);
  // With its line feed.
  std::string write(std::uint64_t offset, std::string_view bytes) const;
  struct Read {
    std::uint64_t offset = 0;
    std::string_view data_b64;
  };
  // `line` without its line feed.
  std::optional<Read> read(std::string_view line) const;

 private:
  std::string head_, mid_, tail_;  // before the offset, between it and the data, after the data
};

// A received bundle larger than this is refused.
inline constexpr std::uint64_t bundle_cap = 1ull << 30;

// A bundle received into a file: chunks written as they come, each one where the last
// ended, up to the cap. Failures of the offset, the cap and the size are the
// "bundle incomplete: " error (unexpected end of file), and remove the file.
class BundleReceiver {
 public:
  explicit BundleReceiver(Path path, std::uint64_t cap = bundle_cap) : path_(std::move(path)), cap_(cap) {}
  ~BundleReceiver() { close(); }
  BundleReceiver(const BundleReceiver&) = delete;
  BundleReceiver& operator=(const BundleReceiver&) = delete;

  // Creates the file, truncating an old one.
  qel::Result<void, platform::IoError> open();
  qel::Result<void, platform::IoError> accept(std::uint64_t offset, std::string_view bytes);
  // Closes the file and checks that it holds exactly `total` bytes.
  qel::Result<void, platform::IoError> finish(std::uint64_t total);
  void close();
  void remove();
  const Path& path() const { return path_; }
  std::uint64_t received() const { return received_; }

 private:
  Path path_;
  std::uint64_t cap_;
  std::uint64_t received_ = 0;
  std::FILE* f_ = nullptr;
};

// The puller's side of a bundle as it comes in: pieces taken only where the last one
// ended and up to the cap (failures as `BundleReceiver`'s), the header read off the
// front, the pack handed to `git index-pack` as it arrives. Its objects go to `work`, a
// directory of the intake's own, and reach the repository only once `finish` has found
// every head's history whole; whatever fails, and an intake dropped unfinished, leaves
// the repository as it was and `work` gone.
class BundleIntake {
 public:
  BundleIntake(Path repo, Path work, std::uint64_t cap = bundle_cap);
  ~BundleIntake();
  BundleIntake(const BundleIntake&) = delete;
  BundleIntake& operator=(const BundleIntake&) = delete;

  qel::Result<void, platform::IoError> accept(std::uint64_t offset, std::string_view bytes);
  // With `total` bytes taken: the objects moved into the repository and
  // refs/qel-sync/<branch> set to each head the bundle names; branch -> object id.
  qel::Result<std::map<std::string, std::string>, platform::IoError> finish(std::uint64_t total);
  // Stops git and removes `work`.
  void abort();
  std::uint64_t received() const { return received_; }

 private:
  struct Pack;
  qel::Result<void, platform::IoError> take(std::string_view bytes);
  qel::Result<void, platform::IoError> read_header();
  qel::Result<void, platform::IoError> start_pack();
  qel::Result<void, platform::IoError> feed(std::string_view bytes);
  qel::Result<void, platform::IoError> fail(platform::IoError e);

  Path repo_, work_;
  std::uint64_t cap_;
  std::uint64_t received_ = 0;
  std::string header_;  // while it is not whole
  bool header_done_ = false;
  std::map<std::string, std::string> heads_;
  std::unique_ptr<Pack> pack_;
};

struct Sent {
  std::uint64_t bytes = 0;
  std::vector<std::string> refs;
  std::vector<std::string> denied;
};
struct UpToDate {
  std::vector<std::string> denied;
};
struct Failed {
  std::string message;
};
struct Detached {};
struct SyncServeOutcome {
  std::variant<Sent, UpToDate, Failed, Detached> v;
  // Sent { bytes: 12, refs: ["a-x"], denied: [] }, UpToDate { denied: [] }, Failed("..."), Detached
  std::string debug() const;
};

// `dir` is the serve's scratch directory; the bundle itself goes straight into the
// stream.
qel::Result<SyncServeOutcome, platform::IoError> serve_pull(client::BrokerClient& brain, std::uint64_t stream,
                                                            std::string_view origin,
                                                            const store::contextstore::ContextStore& repo,
                                                            const OriginPolicy& policy, const Path& dir);

struct SyncPullReport {
  std::vector<store::syncmerge::MergeOutcome> merges;
  std::vector<std::string> denied;
};

// The pack's objects wait in `dir` until they check out.
qel::Result<SyncPullReport, platform::IoError> pull_from_peer(client::BrokerClient& brain, std::uint64_t conn,
                                                              const std::vector<std::string>& refs,
                                                              std::uint64_t op_id, wire::msg::Minter minter,
                                                              const store::contextstore::ContextStore& repo,
                                                              const Path& dir);

}  // namespace qel::brain::sync
