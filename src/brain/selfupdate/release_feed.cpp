/*
 * Runs both ends of a release transfer over one broker stream. The puller sends a Query with its
 * version floor and channel; the server replies UpToDate, or makes an Offer, which the puller
 * verifies before it sends Fetch or FetchArtifact. Chunks then follow until Done, and the
 * collected bytes are staged if they verify too. The upd_id ties the records together: the puller
 * skips records with another id, and the server skips fetches that do not match its offer. Each
 * end subscribes to the stream before it sends or reads.
 */
#include "brain/selfupdate/release_feed.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "client/brain_requests.hpp"
#include "client/update/selfupdate.hpp"
#include "platform/fd.hpp"
#include "platform/fs/fs.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/roster.hpp"
#include "wire/files/release_records.hpp"
#include "wire/mesh/feed_records.hpp"

namespace qel::brain::selfupdate {

namespace su = client::selfupdate;
using platform::IoError;
using platform::IoKind;
using K = ReleaseServeOutcome::Kind;

// release_stream passes this text on as the result of the call. The return after the switch is
// reached only by a value outside the enum.
std::string ReleaseServeOutcome::debug() const {
  switch (kind) {
    case K::Served: return "Served { bytes: " + std::to_string(bytes) + " }";
    case K::UpToDate: return "UpToDate";
    case K::Refused: return "Refused";
    case K::Failed: return "Failed(" + proto::text::debug_str(text) + ")";
    case K::Detached: return "Detached";
    case K::StatusServed: return "StatusServed";
  }
  return "UpToDate";
}

namespace {

// Counts the raw bytes of a piece, before they are encoded, so the record that carries them is
// longer.
constexpr std::size_t chunk_size = 65536;

qel::Result<void, IoError> send(client::BrokerClient& b, std::uint64_t stream, const wire::UpdRecord& rec, bool finish) {
  auto s = client::net_stream_send(b, stream, wire::ndjson::encode_upd_record(rec), 0, std::nullopt, finish);
  if (!s) return std::unexpected(s.error());
  return {};
}

// Sends no bytes, only the finish flag, which ends this node's sending half when there is no last
// record to carry it.
qel::Result<void, IoError> close_side(client::BrokerClient& b, std::uint64_t stream) {
  auto s = client::net_stream_send(b, stream, "", 0, std::nullopt, true);
  if (!s) return std::unexpected(s.error());
  return {};
}

// Both staged forms have a `release` member, so one visitor serves them. The reference points into
// `s`, which must outlive it.
const wire::SignedRelease& envelope(const su::StagedRelease& s) {
  return std::visit([](const auto& v) -> const wire::SignedRelease& { return v.release; }, s);
}

// The staged metadata's version and channel, whichever form is staged.
struct StagedMeta {
  std::uint64_t version = 0;
  std::string channel;
};
// The metadata text is parsed by the type that matches the staged form. Text that does not parse
// gives nullopt, and serve_release_pull then answers as if nothing were staged.
std::optional<StagedMeta> staged_meta(const su::StagedRelease& s) {
  const auto& text = envelope(s).metadata_json;
  if (std::holds_alternative<su::StagedSet>(s)) {
    auto m = wire::UpdateSetMetadata::from_json(text);
    if (!m) return std::nullopt;
    return StagedMeta{m->version, m->channel};
  }
  auto m = wire::ReleaseMetadata::from_json(text);
  if (!m) return std::nullopt;
  return StagedMeta{m->version, m->channel};
}

// Chunks and then "done", the last one finishing the stream.
qel::Result<ReleaseServeOutcome, IoError> stream_binary(client::BrokerClient& b, std::uint64_t stream,
                                                        const std::string& upd_id, std::string_view bytes) {
  // A binary of 150,000 bytes goes out at offsets 0, 65,536 and 131,072, the last piece holding
  // 18,928 bytes. An empty one sends no chunk, only a Done with size 0.
  for (std::size_t off = 0; off < bytes.size(); off += chunk_size) {
    const auto piece = bytes.substr(off, chunk_size);
    if (auto s = send(b, stream, {wire::upd::Chunk{upd_id, off, wire::B64::of(piece)}}, false); !s)
      return std::unexpected(s.error());
  }
  // The chunks may take long to drain to a slow peer: the wait for "done" goes on while
  // the peer takes them.
  const auto done = wire::ndjson::encode_upd_record({wire::upd::Done{upd_id, bytes.size()}});
  if (auto s = client::net_stream_send_whole(b, stream, done); !s) return std::unexpected(s.error());
  return ReleaseServeOutcome{K::Served, bytes.size(), {}};
}

// Tells the peer why the transfer failed and finishes the stream with that record. The call itself
// succeeds with a Failed outcome; an error result means that the record could not be sent.
qel::Result<ReleaseServeOutcome, IoError> fail_with(client::BrokerClient& b, std::uint64_t stream, const std::string& upd_id,
                                                    std::string message) {
  if (auto s = send(b, stream, {wire::upd::Err{upd_id, message}}, true); !s) return std::unexpected(s.error());
  return ReleaseServeOutcome{K::Failed, 0, std::move(message)};
}

}  // namespace

// Reads records until one of them settles the outcome. After an Offer the loop goes on, because
// the fetch arrives as a later record. The deadline is taken once, so the waits for the query and
// for the fetch share it and incoming data does not extend it.
qel::Result<ReleaseServeOutcome, IoError> serve_release_pull(client::BrokerClient& b, std::uint64_t stream_id,
                                                             std::string_view remote_node, const Path& staging,
                                                             const store::RosterStore& roster) {
  if (auto s = client::net_stream_subscribe(b, stream_id, 0); !s) return std::unexpected(s.error());
  const auto deadline = b.op_deadline();
  wire::ndjson::UpdRecordDecoder lines;
  std::optional<std::string> offered;  // the upd_id of the offer made
  for (;;) {
    auto in = b.await_reply(deadline);
    if (!in) return std::unexpected(in.error());
    if (auto* e = std::get_if<wire::msg::ErrorEvent>(&*in)) return std::unexpected(platform::io_error(IoKind::Other, e->message));
    // A served fetch returns from inside the loop, so an end of stream seen here means that the
    // peer left before any request was settled. This side is then closed as well.
    if (auto* eof = std::get_if<wire::msg::NetStreamEof>(&*in)) {
      if (eof->stream_id != stream_id) continue;
      if (auto s = close_side(b, stream_id); !s) return std::unexpected(s.error());
      return ReleaseServeOutcome{K::Detached, 0, {}};
    }
    auto* d = std::get_if<client::InboundStreamData>(&*in);
    if (!d || d->event.stream_id != stream_id) continue;
    for (auto& rec : lines.decode(d->data)) {
      if (auto* q = std::get_if<wire::upd::Query>(&rec.v)) {
        // A node that the roster does not know gets the same UpToDate as a member with nothing to
        // gain, so the reply does not reveal whether a release is staged. Only the local outcome
        // says Refused.
        if (!roster.knows_node(remote_node)) {
          if (auto s = send(b, stream_id, {wire::upd::UpToDate{q->upd_id}}, true); !s) return std::unexpected(s.error());
          return ReleaseServeOutcome{K::Refused, 0, {}};
        }
        const auto staged = su::read_staged_release(staging);
        const auto meta = staged ? staged_meta(*staged) : std::nullopt;
        // A release that failed its trial here is not passed on; the peers hear of the
        // failure through the rollback notice.
        const bool failed_here = meta && su::quarantined_version(staging) == meta->version;
        // The version must be strictly greater: with 7 staged, an asker at 6 on the same channel
        // gets an offer and an asker at 7 gets UpToDate. If 7 is also the quarantined version,
        // both get UpToDate.
        if (meta && !failed_here && meta->version > q->current_version && meta->channel == q->channel) {
          const auto& env = envelope(*staged);
          if (auto s = send(b, stream_id, {wire::upd::Offer{q->upd_id, env.metadata_json, env.signature_hex}}, false);
              !s)
            return std::unexpected(s.error());
          offered = q->upd_id;
          continue;
        }
        if (auto s = send(b, stream_id, {wire::upd::UpToDate{q->upd_id}}, true); !s) return std::unexpected(s.error());
        return ReleaseServeOutcome{K::UpToDate, 0, {}};
      }
      if (auto* f = std::get_if<wire::upd::Fetch>(&rec.v)) {
        // A fetch counts only with the id of an offer made on this stream. Since offers go only to
        // nodes in the roster, this check also keeps the binary from the others.
        if (!offered || f->upd_id != *offered) continue;
        // The binary is read now, not when the offer was made. The puller checks the bytes against
        // the metadata it was offered, so that check decides if staging has changed in between.
        auto bytes = su::read_staged_artifact_bin(staging);
        if (!bytes) return fail_with(b, stream_id, f->upd_id, "artifact unreadable: " + bytes.error().text);
        return stream_binary(b, stream_id, f->upd_id, *bytes);
      }
      if (auto* f = std::get_if<wire::upd::FetchArtifact>(&rec.v)) {
        if (!offered || f->upd_id != *offered) continue;
        auto bytes = su::read_staged_artifact(staging, f->platform);
        if (!bytes)
          return fail_with(b, stream_id, f->upd_id,
                           "artifact for platform " + f->platform + " unreadable: " + bytes.error().text);
        return stream_binary(b, stream_id, f->upd_id, *bytes);
      }
      if (auto* sq = std::get_if<wire::upd::StatusQuery>(&rec.v)) {
        wire::upd::Status st{sq->upd_id};
        // An unknown node gets a status with nothing but its own upd_id filled in; the fields
        // below are set only for nodes in the roster.
        if (!roster.knows_node(remote_node)) {
          if (auto s = send(b, stream_id, {st}, true); !s) return std::unexpected(s.error());
          return ReleaseServeOutcome{K::Refused, 0, {}};
        }
        st.channel = uv::load_node_release_keys(0, 0).pinned_channel;
        if (auto staged = su::read_staged_release(staging)) st.staged_version = su::metadata_version(envelope(*staged));
        st.applied_version = su::read_applied_version(staging);
        st.last_outcome = su::read_last_outcome(staging);
        if (auto s = send(b, stream_id, {st}, true); !s) return std::unexpected(s.error());
        return ReleaseServeOutcome{K::StatusServed, 0, {}};
      }
    }
  }
}

namespace {

// The pull's temporary file, written where each chunk's offset says.
class ScratchFile {
 public:
  explicit ScratchFile(Path p) : path_(std::move(p)) {}
  qel::Result<void, IoError> write_at(std::uint64_t offset, std::string_view bytes) {
    // The first write opens the file, so a pull that receives no chunk creates none. O_TRUNC drops
    // whatever an earlier file of the same name held.
    if (!fd_) {
      platform::Fd f(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!f) return std::unexpected(platform::from_errno(errno));
      fd_ = std::move(f);
    }
    // pwrite may take fewer bytes than it is given, so the rest is written from the advanced
    // offset, and an interrupted call is repeated. It uses no file position, so chunks may arrive
    // in any order.
    while (!bytes.empty()) {
      const auto n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(platform::from_errno(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }
  // Closes, reads back whole (an unreadable file counts as empty) and removes it.
  std::string take() {
    // Resetting the descriptor also means that a later write_at would open the file anew and start
    // it empty.
    fd_.reset();
    auto bytes = platform::fs::read_file(path_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    return bytes ? std::move(*bytes) : std::string();
  }

 private:
  Path path_;
  platform::Fd fd_;
};

// The latest offer that verified. `set` records the form it verified as, which selects the
// verifier and the staging call once Done arrives.
struct Offered {
  bool set = false;
  wire::SignedRelease env;
};

// Drives the asking side until a record, an error or the deadline ends it. What it carries from
// one record to the next is the verified offer and the scratch file. Nothing is fetched before an
// offer verifies, and nothing reaches `staging` before the bytes verify as well.
ReleasePullOutcome pull(client::BrokerClient& b, std::uint64_t stream, std::uint64_t op_id, uv::RunningAbi running,
                        const uv::TrustedKeySet& keys, const Path& staging, const Path& scratch) {
  auto failed = [](IoError e) { return ReleasePullOutcome{PullFailed{std::move(e)}}; };
  if (auto s = client::net_stream_subscribe(b, stream, 0); !s) return failed(s.error());
  const std::string upd_id = "upd-" + std::to_string(op_id);
  if (auto s = send(b, stream, {wire::upd::Query{upd_id, keys.version_floor, keys.pinned_channel}}, false); !s)
    return failed(s.error());
  // ScratchFile opens its file without creating the directory, so the directory has to exist
  // before the first chunk.
  std::error_code ec;
  std::filesystem::create_directories(scratch, ec);
  if (ec) return failed(platform::from_errno(ec.value()));
  ScratchFile file(scratch / ("pull-" + std::to_string(op_id) + ".artifact"));
  wire::ndjson::UpdRecordDecoder lines;
  std::optional<Offered> offer;
  // A peer that stops answering is given the operation bound, not the whole broker
  // budget: the pump waits here on every peer in turn.
  const auto quiet_bound = [&b] {
    auto d = b.pump_deadline("release pull");
    return d ? std::optional(*d) : b.op_deadline();
  };
  auto deadline = quiet_bound();
  for (;;) {
    auto in = b.read_peer_reply(deadline);
    if (!in) return failed(in.error());
    if (auto* e = std::get_if<wire::msg::ErrorEvent>(&*in)) return failed(platform::io_error(IoKind::Other, e->message));
    if (auto* eof = std::get_if<wire::msg::NetStreamEof>(&*in)) {
      // Done returns before the end of the stream is read, so an end seen here means that the
      // exchange was cut short.
      if (eof->stream_id == stream)
        return failed(platform::io_error(IoKind::Other, "peer closed mid-pull (re-query to recover)"));
      continue;
    }
    auto* d = std::get_if<client::InboundStreamData>(&*in);
    if (!d || d->event.stream_id != stream) continue;
    // Data on this stream renews the bound, so it limits the peer's silence and not the length of
    // the transfer. Events of other streams are skipped above and do not renew it.
    deadline = quiet_bound();
    for (auto& rec : lines.decode(d->data)) {
      if (auto* o = std::get_if<wire::upd::Offer>(&rec.v)) {
        if (o->upd_id != upd_id) continue;
        // The offer record does not say which form it carries, so the same text and signature are
        // tried as a set first and then as a single release.
        const wire::SignedUpdateSet as_set{o->metadata_json, o->signature_hex};
        auto set = uv::verify_signed_update_set(as_set, keys);
        if (set) {
          // A set with no artifact for this platform is rejected here, before any of the binary is
          // transferred.
          if (auto found = uv::find_set_artifact(*set, pull_platform); !found) {
            if (auto s = close_side(b, stream); !s) return failed(s.error());
            return PullRejected{found.error()};
          }
          offer = Offered{true, as_set.as_release()};
          // The fetch is the last record this side sends, so it also finishes the sending half;
          // the chunks still come in on the other half.
          if (auto s = send(b, stream, {wire::upd::FetchArtifact{upd_id, std::string(pull_platform)}}, true); !s)
            return failed(s.error());
          continue;
        }
        const wire::SignedRelease single{o->metadata_json, o->signature_hex};
        auto one = uv::verify_single_release(single, keys);
        if (!one) {
          if (auto s = close_side(b, stream); !s) return failed(s.error());
          // A set that failed for a reason other than its shape says more than the
          // single-release reading of it.
          return PullRejected{set.error().is<uv::ReleaseVerifyError::Malformed>() ? one.error() : set.error()};
        }
        offer = Offered{false, single};
        if (auto s = send(b, stream, {wire::upd::Fetch{upd_id}}, true); !s) return failed(s.error());
        continue;
      }
      if (auto* u = std::get_if<wire::upd::UpToDate>(&rec.v)) {
        if (u->upd_id != upd_id) continue;
        if (auto s = close_side(b, stream); !s) return failed(s.error());
        return PullUpToDate{};
      }
      if (auto* c = std::get_if<wire::upd::Chunk>(&rec.v)) {
        if (c->upd_id != upd_id) continue;
        auto bytes = c->data_b64.decode();
        if (!bytes) return failed(platform::io_error(IoKind::InvalidData, "chunk data: " + bytes.error()));
        // These bytes are not verified yet, which is why they go to the scratch file and not to
        // staging.
        if (auto w = file.write_at(c->offset, *bytes); !w) return failed(w.error());
        continue;
      }
      if (auto* done = std::get_if<wire::upd::Done>(&rec.v)) {
        if (done->upd_id != upd_id) continue;
        // Taken before the offer is checked, so that the scratch file is removed even when the
        // peer never made a valid offer. If no chunk came, the bytes are empty and the
        // verification below judges them as such.
        const std::string bytes = file.take();
        if (!offer) return failed(platform::io_error(IoKind::Other, "peer sent Done before any Offer"));
        if (offer->set) {
          // The envelope, the platform, the bytes and the keys go into one check, and staging
          // follows only when it passes.
          const auto set = wire::SignedUpdateSet::of(offer->env);
          auto v = uv::verify_set_and_artifact(running, set, pull_platform, bytes, keys);
          if (!v) return PullRejected{v.error()};
          if (auto s = su::stage_update_set(staging, set, {{std::string(pull_platform), bytes}}); !s)
            return failed(s.error());
          return PullStaged{*v};
        }
        auto v = uv::verify_release_and_artifact(running, offer->env, bytes, keys);
        if (!v) return PullRejected{v.error()};
        if (auto s = su::stage_single_release(staging, offer->env, bytes); !s) return failed(s.error());
        return PullStaged{*v};
      }
      if (auto* e = std::get_if<wire::upd::Err>(&rec.v)) {
        if (e->upd_id != upd_id) continue;
        return failed(platform::io_error(IoKind::Other, "peer failed: " + e->message));
      }
    }
  }
}

}  // namespace

// An outcome such as Refused or Failed still returns Served here, with the outcome's text. The
// worker's own Failed is kept for a conversation that broke, such as a lost broker or a deadline
// that passed.
WorkerOutcome release_stream(dispatch::StreamCall& call) {
  auto r = serve_release_pull(call.conn, call.row.stream_id, call.row.remote_id_hex,
                              store::perch::home_dir() / "releases", store::roster::load());
  if (!r) return Failed{r.error().text};
  return Served{r->debug()};
}

ReleasePullOutcome pull_release_from_peer(client::BrokerClient& b, std::uint64_t conn_id, std::uint64_t op_id,
                                          uv::RunningAbi running, const uv::TrustedKeySet& keys,
                                          const Path& staging, const Path& scratch) {
  auto opened = client::net_stream_open(b, conn_id, op_id, wire::msg::Minter::Pump, wire::msg::StreamLifetime::Durable);
  if (!opened) return PullFailed{opened.error()};
  const auto stream = opened->stream_id;
  auto out = pull(b, stream, op_id, running, keys, staging, scratch);
  // The stream was opened as durable, so it is given up explicitly after every outcome except a
  // time-out, when neither call is made. Their results are ignored because the outcome is already
  // settled.
  const auto* f = std::get_if<PullFailed>(&out);
  if (!f || !f->error.is(IoKind::TimedOut)) {
    (void)client::net_stream_unsubscribe(b, stream);
    (void)client::net_stream_retire(b, stream, true);
  }
  return out;
}

}  // namespace qel::brain::selfupdate
