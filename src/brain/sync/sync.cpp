#include "brain/sync/sync.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>

#include "client/brain_requests.hpp"
#include "platform/fs/fs.hpp"
#include "proto/text.hpp"
#include "store/context/invalidation.hpp"
#include "store/git/git.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "wire/mesh/feed_records.hpp"

namespace qel::brain::sync {

namespace fs = std::filesystem;
using platform::IoError;
using platform::IoKind;
namespace ws = wire::sync;

namespace {

constexpr std::size_t chunk_bytes = 65536;
constexpr std::string_view deny_message = "refused: not synced/visible to this origin";

std::string list_debug(const std::vector<std::string>& xs) {
  std::string out = "[";
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ", ";
    out += proto::text::debug_str(xs[i]);
  }
  return out + "]";
}

qel::Result<void, IoError> send(client::BrokerClient& b, std::uint64_t stream, const wire::SyncRecord& rec, bool finish) {
  auto s = client::net_stream_send(b, stream, wire::ndjson::encode_sync_record(rec), 0, std::nullopt, finish);
  if (!s) return std::unexpected(s.error());
  return {};
}

IoError broker_error(const wire::msg::ErrorEvent& e) { return platform::io_error(IoKind::Other, e.message); }

// Scratch files go when they are done with; a failure to delete is not the pull's.
void remove_quietly(const Path& p) { (void)platform::fs::remove_file(p); }

}  // namespace

OriginPolicy load_origin_policy() {
  auto sv = store::load_subnets_and_visibility();
  return OriginPolicy{std::move(sv.subnets), store::roster::load(), std::move(sv.visibility)};
}

wire::SyncPullPass visibility_pass(const OriginPolicy& policy, std::string origin, bool synced_only) {
  wire::SyncPullPass pass;
  for (const auto& [name, hide_new] : policy.subnets) pass.rules.push_back({name, hide_new});
  pass.peer_is_live_member = [&policy, origin](const std::string& subnet) {
    return policy.roster.member_index(subnet, origin).has_value();
  };
  pass.visible = [&policy, synced_only](const std::string& subnet, bool hide_new, std::string_view endpoint) {
    if (!synced_only) return !store::visibility::is_hidden(policy.visibility, endpoint, subnet, hide_new);
    return store::visibility::syncs_to(policy.visibility, endpoint, subnet, hide_new);
  };
  return pass;
}

bool ref_visible_to(const OriginPolicy& policy, std::string_view ref, std::string_view origin) {
  return wire::SyncPullFeed::branch_visible(visibility_pass(policy, std::string(origin), true), ref);
}

std::string sanitize_file_stem(std::string_view id) {
  std::string out;
  for (std::size_t i = 0; i < id.size();) {
    const auto c = proto::text::decode_utf8(id, i);
    const char b = id[i];
    const bool keep = c.len == 1 && ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-');
    out += keep ? b : '_';
    i += c.len;
  }
  return out;
}

qel::Result<void, IoError> read_chunks(
    const Path& path, const std::function<qel::Result<void, IoError>(std::uint64_t, std::string_view)>& each) {
  // Close-on-exec ("e"): git runs while a bundle is read.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!in) return std::unexpected(platform::io_error(IoKind::NotFound, "cannot open " + path.string()));
  std::string buf(chunk_bytes, '\0');
  std::uint64_t offset = 0;
  for (;;) {
    const auto n = std::fread(buf.data(), 1, buf.size(), in.get());
    if (std::ferror(in.get())) return std::unexpected(platform::io_error(IoKind::Other, "read " + path.string()));
    if (n == 0) return {};
    QEL_TRY_VOID(each(offset, std::string_view(buf.data(), n)));
    offset += n;
    if (std::feof(in.get())) return {};
  }
}

std::string SyncServeOutcome::debug() const {
  struct V {
    std::string operator()(const Sent& s) const {
      return "Sent { bytes: " + std::to_string(s.bytes) + ", refs: " + list_debug(s.refs) +
             ", denied: " + list_debug(s.denied) + " }";
    }
    std::string operator()(const UpToDate& u) const { return "UpToDate { denied: " + list_debug(u.denied) + " }"; }
    std::string operator()(const Failed& f) const { return "Failed(" + proto::text::debug_str(f.message) + ")"; }
    std::string operator()(const Detached&) const { return "Detached"; }
  };
  return std::visit(V{}, v);
}

qel::Result<SyncServeOutcome, IoError> serve_pull(client::BrokerClient& b, std::uint64_t stream, std::string_view origin,
                                                  const store::contextstore::ContextStore& repo,
                                                  const OriginPolicy& policy, const Path& dir) {
  if (auto s = client::net_stream_subscribe(b, stream, 0); !s) return std::unexpected(s.error());
  // One deadline for the whole wait: later traffic does not move it.
  const auto deadline = b.op_deadline();
  wire::ndjson::SyncRecordDecoder lines;
  std::optional<ws::Request> req;
  while (!req) {
    auto in = b.await_reply(deadline);
    if (!in) return std::unexpected(in.error());
    if (auto* e = std::get_if<wire::msg::ErrorEvent>(&*in)) return std::unexpected(broker_error(*e));
    if (auto* d = std::get_if<client::InboundStreamData>(&*in)) {
      if (d->event.stream_id != stream) continue;
      auto recs = lines.decode(d->data);
      // Only the first record of an event is looked at; the rest of it goes with it.
      if (!recs.empty())
        if (auto* r = std::get_if<ws::Request>(&recs.front().v)) req = std::move(*r);
      continue;
    }
    if (auto* eof = std::get_if<wire::msg::NetStreamEof>(&*in); eof && eof->stream_id == stream) {
      auto s = client::net_stream_send(b, stream, "", 0, std::nullopt, true);
      if (!s) return std::unexpected(s.error());
      return SyncServeOutcome{Detached{}};
    }
  }

  std::vector<std::string> allowed, refused;
  for (const auto& r : req->refs) (ref_visible_to(policy, r, origin) ? allowed : refused).push_back(r);
  if (!refused.empty())
    QEL_TRY_VOID(send(b, stream, {ws::Deny{req->sync_id, refused, std::string(deny_message)}}, false));

  std::vector<store::git::BundleItem> items;
  for (const auto& r : allowed) {
    auto tip = req->have_tips.find(r);
    items.push_back({r, tip == req->have_tips.end() ? std::nullopt : std::optional<std::string>(tip->second)});
  }
  QEL_TRY_VOID(platform::fs::create_dirs(dir));
  const Path path = dir / ("serve-" + sanitize_file_stem(req->sync_id) + ".bundle");
  auto included = store::git::create_bundle(repo.seed, path, items);
  if (!included) {
    QEL_TRY_VOID(send(b, stream, {ws::Err{req->sync_id, "bundle failed: " + included.error().text}}, true));
    return SyncServeOutcome{Failed{included.error().text}};
  }
  if (included->empty()) {
    QEL_TRY_VOID(send(b, stream, {ws::Done{req->sync_id, 0, {}}}, true));
    return SyncServeOutcome{UpToDate{std::move(refused)}};
  }

  std::error_code ec;
  const std::uint64_t total = fs::file_size(path, ec);
  if (ec) return std::unexpected(platform::io_error(IoKind::Other, path.string() + ": " + ec.message()));
  QEL_TRY_VOID(read_chunks(path, [&](std::uint64_t offset, std::string_view bytes) {
    return send(b, stream, {ws::Chunk{req->sync_id, offset, wire::B64::of(bytes)}}, false);
  }));
  remove_quietly(path);
  QEL_TRY_VOID(send(b, stream, {ws::Done{req->sync_id, total, *included}}, true));
  return SyncServeOutcome{Sent{total, std::move(*included), std::move(refused)}};
}

namespace {

IoError incomplete(std::string text) { return platform::io_error(IoKind::UnexpectedEof, "bundle incomplete: " + text); }

IoError errno_error(std::string what) {
  return platform::io_error(IoKind::Other, std::move(what) + ": " + std::generic_category().message(errno));
}

}  // namespace

qel::Result<void, IoError> BundleReceiver::open() {
  f_ = std::fopen(path_.c_str(), "w+be");
  if (!f_) return std::unexpected(errno_error("create " + path_.string()));
  return {};
}

qel::Result<void, IoError> BundleReceiver::accept(std::uint64_t offset, std::string_view bytes) {
  // Each piece starts where the last ended: a gap or an overlap would leave a file
  // that is not the bundle the peer made.
  if (offset != received_) {
    remove();
    return std::unexpected(incomplete("chunk at offset " + std::to_string(offset) + " after " +
                                      std::to_string(received_) + " bytes"));
  }
  if (bytes.size() > cap_ - received_) {
    remove();
    return std::unexpected(incomplete("more than the " + std::to_string(cap_) + "-byte cap"));
  }
  if (!f_) return std::unexpected(platform::io_error(IoKind::Other, "write " + path_.string() + ": not open"));
  if (::fseeko(f_, static_cast<off_t>(offset), SEEK_SET) != 0 ||
      std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size())
    return std::unexpected(errno_error("write " + path_.string()));
  received_ += bytes.size();
  return {};
}

qel::Result<void, IoError> BundleReceiver::finish(std::uint64_t total) {
  close();
  std::error_code ec;
  const std::uint64_t size = fs::file_size(path_, ec);
  if (ec || size != total || total > cap_) {
    remove();
    return std::unexpected(incomplete(std::to_string(ec ? 0 : size) + " of " + std::to_string(total) + " bytes"));
  }
  return {};
}

void BundleReceiver::close() {
  if (f_) std::fclose(f_);
  f_ = nullptr;
}

void BundleReceiver::remove() {
  close();
  remove_quietly(path_);
}

namespace {

struct PullRun {
  client::BrokerClient& b;
  std::uint64_t stream;
  const std::vector<std::string>& wanted;
  const store::contextstore::ContextStore& repo;
  bool timed_out = false;

  qel::Result<SyncPullReport, IoError> exchange(const std::string& sync_id, const Path& dir);
  qel::Result<SyncPullReport, IoError> apply(BundleReceiver& file, const ws::Done& done,
                                             std::vector<std::string> denied);
};

qel::Result<SyncPullReport, IoError> PullRun::exchange(const std::string& sync_id, const Path& dir) {
  ws::Request req{sync_id, wanted, {}};
  for (const auto& r : wanted) {
    QEL_TRY(head, store::git::branch_head(repo.seed, r));
    if (head) req.have_tips[r] = *head;
  }
  QEL_TRY_VOID(send(b, stream, {std::move(req)}, true));

  QEL_TRY_VOID(platform::fs::create_dirs(dir));
  BundleReceiver file(dir / ("recv-" + sanitize_file_stem(sync_id) + ".bundle"));
  QEL_TRY_VOID(file.open());

  std::vector<std::string> denied;
  auto deadline = b.capped_deadline();
  wire::ndjson::SyncRecordDecoder lines;
  for (;;) {
    auto in = b.read_peer_reply(deadline);
    if (!in) {
      timed_out = in.error().text.starts_with("peer reply-read: no progress");
      return std::unexpected(in.error());
    }
    if (auto* e = std::get_if<wire::msg::ErrorEvent>(&*in)) return std::unexpected(broker_error(*e));
    if (auto* eof = std::get_if<wire::msg::NetStreamEof>(&*in); eof && eof->stream_id == stream) {
      file.remove();
      return std::unexpected(platform::io_error(IoKind::UnexpectedEof, "stream ended before Done"));
    }
    auto* d = std::get_if<client::InboundStreamData>(&*in);
    if (!d || d->event.stream_id != stream) continue;
    deadline = b.capped_deadline();
    for (auto& rec : lines.decode(d->data)) {
      if (auto* x = std::get_if<ws::Deny>(&rec.v); x && x->sync_id == sync_id) {
        denied.insert(denied.end(), x->refs.begin(), x->refs.end());
      } else if (auto* c = std::get_if<ws::Chunk>(&rec.v); c && c->sync_id == sync_id) {
        auto bytes = c->data_b64.decode();
        if (!bytes) return std::unexpected(platform::io_error(IoKind::InvalidData, "chunk data_b64: " + bytes.error()));
        QEL_TRY_VOID(file.accept(c->offset, *bytes));
      } else if (auto* done = std::get_if<ws::Done>(&rec.v); done && done->sync_id == sync_id) {
        return apply(file, *done, std::move(denied));
      } else if (auto* err = std::get_if<ws::Err>(&rec.v); err && err->sync_id == sync_id) {
        file.remove();
        return std::unexpected(platform::io_error(IoKind::Other, "sync refused: " + err->message));
      }
    }
  }
}

qel::Result<SyncPullReport, IoError> PullRun::apply(BundleReceiver& file, const ws::Done& done,
                                                    std::vector<std::string> denied) {
  SyncPullReport report;
  report.denied = std::move(denied);
  if (done.total == 0) {
    file.remove();
    return report;
  }
  QEL_TRY_VOID(file.finish(done.total));
  QEL_TRY(fetched, store::git::fetch_bundle_heads(repo.seed, file.path()));
  file.remove();
  for (const auto& ref : done.refs) {
    // Only what was asked for is merged; anything else the peer put in stays fetched.
    if (std::find(wanted.begin(), wanted.end(), ref) == wanted.end()) continue;
    auto it = fetched.find(ref);
    if (it == fetched.end()) continue;
    QEL_TRY(m, store::syncmerge::merge_fetched(repo, ref, it->second));
    report.merges.push_back(std::move(m));
  }
  if (std::any_of(report.merges.begin(), report.merges.end(),
                  [](const auto& m) { return m.branch.starts_with("p-"); }))
    (void)store::syncmerge::record_invalidation(store::InvalScope{store::InvalScope::Global{}});
  return report;
}

}  // namespace

qel::Result<SyncPullReport, IoError> pull_from_peer(client::BrokerClient& b, std::uint64_t conn,
                                                    const std::vector<std::string>& refs, std::uint64_t op_id,
                                                    wire::msg::Minter minter,
                                                    const store::contextstore::ContextStore& repo, const Path& dir) {
  auto opened = client::net_stream_open(b, conn, op_id, minter, wire::msg::StreamLifetime::Durable);
  if (!opened) return std::unexpected(opened.error());
  const auto stream = opened->stream_id;
  if (auto s = client::net_stream_subscribe(b, stream, 0); !s) return std::unexpected(s.error());
  PullRun run{b, stream, refs, repo};
  auto r = run.exchange("pull-" + std::to_string(op_id), dir);
  // After a time-out the stream is left alone: the connection may be out of step.
  if (!run.timed_out) {
    (void)client::net_stream_unsubscribe(b, stream);
    (void)client::net_stream_retire(b, stream, true);
  }
  return r;
}

}  // namespace qel::brain::sync
