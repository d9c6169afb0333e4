/*
 * Carries web requests between nodes over broker streams, both the asking and the owning side. On
 * the asking side fetch_from_node opens a stream, sends one record and feeds the reply into a
 * ProxyPipe, whose reader takes the head first and then the body pieces; request_serve_for uses
 * the same stream opening for a single answer. On the owning side serve_web_stream reads the first
 * record, checks admission, and sends a reply head, chunks and a closing record, or hands a
 * serve-for request to serve_for_owner. The pipe's mutex and condition variable are the only state
 * shared between its two ends.
 */
#include "client/web/web_proxy.hpp"

#include <array>
#include <cctype>
#include <chrono>
#include <fstream>

#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "client/serve_host.hpp"
#include "client/web/web_router.hpp"
#include "platform/clock.hpp"
#include "proto/oneline.hpp"
#include "store/access/gate.hpp"
#include "store/db/msgid.hpp"
#include "store/identity/peer_addrs.hpp"
#include "store/perch/perch.hpp"
#include "store/identity/machine_id.hpp"
#include "store/trust/roster.hpp"
#include "wire/local/node_address.hpp"

namespace qel::client::webproxy {

namespace pj = proto::json;
namespace web = wire::web;
using wire::WebRecord;

// ---- the pipe ----

void ProxyPipe::put_head(ProxyReplyHead head) {
  // The first call settles the head. A later one is ignored, also after drop_head or close, so a
  // reader never sees the head change.
  std::lock_guard l(mu_);
  if (head_done_) return;
  head_ = std::move(head);
  head_done_ = true;
  cv_.notify_all();
}

// Wakes wait_head without supplying a head; the reader then gets none unless put_head came
// earlier.
void ProxyPipe::drop_head() {
  std::lock_guard l(mu_);
  head_done_ = true;
  cv_.notify_all();
}

// Blocks while kChunks items are queued, which holds the producer to the reader's pace and bounds
// the memory used. False means the reader has left and the producer should stop.
bool ProxyPipe::push(std::string bytes) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return gone_ || items_.size() < kChunks; });
  if (gone_) return false;
  items_.push_back(Item{false, std::move(bytes)});
  cv_.notify_all();
  return true;
}

// The error takes its place in the queue behind the pieces already pushed, so the reader gets all
// the good bytes before it. It waits for room just as push does.
bool ProxyPipe::push_error(std::string text) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return gone_ || items_.size() < kChunks; });
  if (gone_) return false;
  items_.push_back(Item{true, std::move(text)});
  cv_.notify_all();
  return true;
}

// Ends the stream of items but keeps those still queued: next hands them out before it reports the
// end. Setting head_done_ as well frees a reader still waiting for a head that will not come.
void ProxyPipe::close() {
  std::lock_guard l(mu_);
  closed_ = true;
  head_done_ = true;
  cv_.notify_all();
}

std::optional<ProxyReplyHead> ProxyPipe::wait_head() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return head_done_; });
  return head_;
}

// Returns 1 for a body piece, -1 for an error text and 0 at the end, when piece is left untouched.
// The queue is tested before closed_ matters, so closing loses nothing. Taking an item wakes a
// producer waiting for room.
int ProxyPipe::next(std::string& piece) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return 0;
  Item it = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();
  piece = std::move(it.bytes);
  return it.error ? -1 : 1;
}

// Called from the reading side when it stops early. The queued items are dropped, and a producer
// blocked in push or push_error wakes, sees gone_ and gets false.
void ProxyPipe::receiver_gone() {
  std::lock_guard l(mu_);
  gone_ = true;
  items_.clear();
  cv_.notify_all();
}

// ---- small pieces ----

namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool same_key(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

// Accepts tab and printable ASCII. A CR or LF would end a header line early, and a byte above 0x7E
// is refused too.
bool visible(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// A clock set before 1970 gives 0 rather than a huge unsigned number.
std::uint64_t wall_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// No deadline when the client has no operation timeout; otherwise now plus the shorter of that
// timeout and kNodeSilence.
std::optional<Instant> deadline_of(const BrokerClient& c) {
  auto t = c.op_timeout();
  if (!t) return std::nullopt;
  return std::chrono::steady_clock::now() + std::min<std::chrono::nanoseconds>(*t, kNodeSilence);
}

// Writes one record as one line, the newline being what separates records for the decoder at the
// other end. finish goes with the last record this side sends on the stream.
qel::Result<void, platform::IoError> send_record(BrokerClient& conn, std::uint64_t stream, const WebRecord& rec,
                                                 bool finish) {
  auto r = net_stream_send(conn, stream, wire::write_web_record(rec) + "\n", 0, std::nullopt, finish);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// Builds a reply that is complete in itself: body is set and content-length matches it. A head
// passed on from a node has no body here, and its bytes come through the pipe instead.
ProxyReplyHead text_reply(std::uint16_t status, std::string_view text) {
  ProxyReplyHead h;
  h.status = status;
  h.headers.emplace_back("content-type", std::string(webserve::kTextPlain));
  h.headers.emplace_back("content-length", std::to_string(text.size()));
  h.body = std::string(text);
  return h;
}

ProxyReplyHead busy_reply(std::string_view label) {
  auto h = text_reply(503, "NODE_BUSY: " + std::string(label) + ": the node is busy serving downloads; try again in " +
                               std::to_string(kBusyRetryAfterSecs) + " s\n");
  h.headers.emplace_back("retry-after", std::to_string(kBusyRetryAfterSecs));
  return h;
}

// Swaps the first path segment for the lowercased, escaped label and keeps the rest as it is. With
// a label whose escaped form is box, "//Foo/a/b" becomes "/box/a/b" and "/foo" becomes "/box". A
// path made only of slashes, or an empty one, has no segment to swap and comes back unchanged.
std::string prefix_path(std::string_view path, std::string_view label) {
  const auto start = path.find_first_not_of('/');
  if (start == std::string_view::npos) return std::string(path);
  const std::string head = "/" + store::serving::escape_name(lower(label));
  const auto slash = path.find('/', start);
  if (slash == std::string_view::npos) return head;
  return head + "/" + std::string(path.substr(slash + 1));
}

// Makes a redirect sent by the node point back through this proxy under label, since the node may
// know itself by another name. Only 3xx replies with a path of this host are touched: a full URL
// does not start with '/', and "//host/x" names another host.
void rewrite_location(ProxyReplyHead& head, std::string_view label) {
  if (head.status < 300 || head.status > 399) return;
  for (auto& [name, value] : head.headers) {
    if (lower(name) != "location" || value.empty() || value.front() != '/') continue;
    if (value != "/" && value.starts_with("//")) continue;
    value = prefix_path(value, label);
  }
}

// Tries the address book, then the roster, then an address made from the node id alone. The result
// may therefore lack any location hint, but it is always something to dial.
pj::JsonValue dial_target(const std::filesystem::path& home, std::string_view node) {
  const auto book = store::peer_addrs::load(home / "identity" / "peer-addrs.json");
  if (auto a = store::peer_addrs::find(book, node)) return *a;
  const auto roster = store::roster::read_at(home / "identity" / "roster.json");
  for (const auto& m : roster.members) {
    // A roster address counts only if its own "id" is the member's key; one that names another
    // node is passed over.
    if (m.pubkey_hex != node || !m.address) continue;
    auto id = pj::member(*m.address, "id");
    if (id && pj::string_of(*id) == std::optional<std::string>(std::string(node))) return *m.address;
  }
  return store::peer_addrs::bare_address(node);
}

// Connects, dials, opens a stream and sends first as the only record this side will write, hence
// the finish flag. Any failing step returns one line of text and no stream. On success the
// connection is moved out with the stream id: the stream is bound to it, so the caller must keep
// the OpenStream for as long as it reads.
qel::Result<OpenStream, std::string> open_web_stream(std::string_view broker, const std::filesystem::path& home,
                                                     std::string_view node, const WebRecord& first) {
  // Frames are read as the caller takes them: a body for a slow client waits in the
  // broker (one stream window), not in a queue of ours.
  auto conn = BrokerClient::connect_polled(broker, platform::clock::now_ms(), std::chrono::seconds(20));
  if (!conn) return std::unexpected("no daemon to proxy through: " + conn.error().text);
  auto dialed = net_dial(*conn, dial_target(home, node), 0, std::nullopt);
  if (!dialed) return std::unexpected("dial failed: " + dialed.error().text);
  // The dial may have followed a stored address, so the key that answered is compared with the one
  // asked for before any request is sent. Hex case is ignored.
  if (!same_key(dialed->remote_id_hex, node))
    return std::unexpected("the dialed node is " + dialed->remote_id_hex + " rather than the member the label names");
  // Bound to this connection: once the fetch ends, early or not, the daemon ends the
  // stream, and the owner learns that nobody reads what it still sends.
  auto opened =
      net_stream_open(*conn, dialed->conn_id, 0, std::nullopt, wire::msg::StreamLifetime::ConnectionBound);
  if (!opened) return std::unexpected("stream open failed: " + opened.error().text);
  const std::uint64_t stream = opened->stream_id;
  // Subscribing comes before the request, so that no part of a quick answer arrives while nobody
  // is subscribed.
  if (auto s = net_stream_subscribe(*conn, stream, 0); !s) return std::unexpected("stream subscribe failed: " + s.error().text);
  if (auto s = send_record(*conn, stream, first, true); !s) return std::unexpected("request send failed: " + s.error().text);
  return OpenStream{std::move(*conn), stream};
}

// The producer's half of the pipe: runs until the node finishes, fails or the reader leaves, and
// closes the pipe on each way out. Nothing is returned, because each outcome reaches the reader as
// a head, a piece or an error.
void fetch_from_node(std::string_view broker, const std::filesystem::path& home, const FetchTarget& target,
                     const FetchRequest& request, const std::shared_ptr<ProxyPipe>& pipe) {
  // True until a head has been put. While it holds, a failure can still become a proper 502 page;
  // afterwards the status has gone out, and the failure can only be queued as an error behind the
  // body.
  bool pending = true;
  const auto fail = [&](const std::string& reason) {
    if (pending) {
      pipe->put_head(text_reply(502, "NODE_UNAVAILABLE: " + target.label + ": " + reason + "\n"));
      pending = false;
    } else {
      pipe->push_error(reason);
    }
  };
  auto opened = open_web_stream(broker, home, target.node,
                                WebRecord{web::Web{request.path, request.query, request.head, request.range}});
  if (!opened) {
    fail(opened.error());
    pipe->close();
    return;
  }
  BrokerClient& conn = opened->conn;
  const std::uint64_t stream = opened->stream_id;
  auto deadline = deadline_of(conn);
  // Lives across the whole loop, since a record may be split over two data events, and one event
  // may also hold several records.
  wire::ndjson::WebRecordDecoder decoder;
  bool done = false;
  while (!done) {
    auto in = conn.await_reply(deadline);
    if (!in) {
      if (in.error().kind == platform::IoKind::TimedOut)
        fail("the node never answered within the deadline (it may run a version without cross-node serving)");
      else
        fail("the daemon's read failed: " + in.error().text);
      break;
    }
    if (auto* e = std::get_if<wire::msg::ErrorEvent>(&*in)) {
      fail("the daemon refused: " + e->message);
      break;
    }
    if (auto* eof = std::get_if<wire::msg::NetStreamEof>(&*in)) {
      // An end that belongs to another stream on this connection says nothing about this one.
      if (eof->stream_id != stream) continue;
      fail("the node dropped the stream without answering");
      break;
    }
    auto* d = std::get_if<InboundStreamData>(&*in);
    if (!d || d->event.stream_id != stream) continue;
    for (auto& rec : decoder.decode(d->data)) {
      if (std::holds_alternative<web::Web>(rec.v)) continue;
      if (std::holds_alternative<web::ServeFor>(rec.v) || std::holds_alternative<web::ServeForReply>(rec.v)) {
        fail("the node answered a serve-for record on a fetch stream");
        done = true;
      } else if (auto* r = std::get_if<web::WebReply>(&rec.v)) {
        // Only the first reply head counts; a second one is skipped.
        if (pending) {
          pipe->put_head(ProxyReplyHead{r->status, r->headers, std::nullopt});
          pending = false;
        }
        continue;
      } else if (auto* c = std::get_if<web::WebChunk>(&rec.v)) {
        // Body bytes before a head have no status to go under, so they are dropped.
        if (pending) continue;
        auto bytes = c->data_b64.decode();
        if (!bytes) {
          fail("undecodable body chunk: " + bytes.error());
          done = true;
        } else if (!pipe->push(std::move(*bytes))) {
          // The reader has gone, so there is nobody to tell. Leaving the loop ends the fetch, and
          // the stream with it.
          done = true;
        } else {
          continue;
        }
      } else if (std::holds_alternative<web::WebDone>(rec.v)) {
        // A finish without a head would leave the reader with nothing to show, so it becomes a
        // 502. After a head it is the normal end.
        if (pending) fail("the node finished without a reply head");
        done = true;
      } else if (auto* err = std::get_if<web::WebErr>(&rec.v)) {
        if (pending) {
          // Matches what refuse_busy sends: kBusy with refused false. It becomes a 503 with
          // retry-after, a refusal becomes a 403 with the node's own text, and the rest become a
          // 502.
          const bool busy = !err->refused && err->message.starts_with(kBusy);
          pipe->put_head(err->refused ? text_reply(403, err->message)
                         : busy       ? busy_reply(target.label)
                                      : text_reply(502, "NODE_UNAVAILABLE: " + target.label +
                                                            ": the node could not serve it: " + err->message + "\n"));
          pending = false;
        } else {
          pipe->push_error(err->message);
        }
        done = true;
      }
      // Records after the closing one in the same data event are not looked at.
      if (done) break;
    }
    // The node's silence counts from here: the pushes above wait on the reader, not on it.
    deadline = deadline_of(conn);
  }
  if (pending) pipe->drop_head();
  pipe->close();
}

// ---- the owner's side ----

namespace {

// Logs one line, then sends the error as the last record on the stream. A refusal and a failure
// are both normal outcomes here; the error result is kept for the case where the record itself
// could not be sent. The log line is written first, so it appears even then.
qel::Result<WebStreamOutcome, platform::IoError> send_err(BrokerClient& conn, std::uint64_t stream,
                                                          std::string_view origin, const std::string& message,
                                                          bool refused, std::string_view prefix) {
  proto::oneline::emit(std::string(prefix) + ": stream=" + std::to_string(stream) + " origin=" + std::string(origin) +
                       " outcome=" + (refused ? "refused" : "failed") + " reason=" + message);
  if (auto s = send_record(conn, stream, WebRecord{web::WebErr{message, refused}}, true); !s)
    return std::unexpected(s.error());
  if (refused) return WebStreamOutcome{WebRefused{}};
  return WebStreamOutcome{WebFailed{message}};
}

qel::Result<WebStreamOutcome, platform::IoError> web_err(BrokerClient& conn, std::uint64_t stream,
                                                         std::string_view origin, std::string_view message,
                                                         bool refused) {
  return send_err(conn, stream, origin, std::string(message), refused, "WEB_STREAM");
}

// Every verdict but Refused lets the request through.
bool admitted(std::string_view target, std::string_view origin) {
  return store::access::admit_operation(target, origin, "WEB", false) != store::access::AdmitVerdict::Refused;
}

// The daemon answers a send only when it fails it (the requester stopped the stream,
// say): what it said since is read here, and a refusal ends the serving as a failed
// send does.
qel::Result<void, platform::IoError> refused_since(BrokerClient& conn) {
  while (conn.frame_waiting()) {
    // One frame as it came: the request's stream, read already, has nothing more to say.
    auto f = conn.read_frame(std::nullopt);
    if (!f) return std::unexpected(f.error());
    // Frames of other kinds are read and dropped; only an error says something about the sends.
    if (!wire::is<wire::msg::ErrorEvent>(*f)) continue;
    auto e = wire::read_msg<wire::msg::ErrorEvent>(f->payload);
    return std::unexpected(
        platform::IoError{platform::IoKind::BrokenPipe, 0, e ? e->message : std::string("the daemon refused a send")});
  }
  return {};
}

// Looking for a refusal after each chunk lets a long download stop soon after the requester does,
// rather than at its end.
qel::Result<void, platform::IoError> send_chunk(BrokerClient& conn, std::uint64_t stream, std::string_view bytes) {
  if (auto s = send_web_chunk(conn, stream, bytes); !s) return std::unexpected(s.error());
  return refused_since(conn);
}

// Splits a body held in memory: 150000 bytes go out as 65536, 65536 and 18928. An empty body sends
// no chunk and returns 0.
qel::Result<std::uint64_t, platform::IoError> send_bytes(BrokerClient& conn, std::uint64_t stream,
                                                         std::string_view body) {
  constexpr std::size_t kChunk = 65536;
  for (std::size_t at = 0; at < body.size(); at += kChunk)
    if (auto s = send_chunk(conn, stream, body.substr(at, kChunk)); !s) return std::unexpected(s.error());
  return body.size();
}

// Registers a file on this node for one audience, at the request of the node where that audience
// lives. The access checks come before the path is touched and all give the same text, so a
// refused asker cannot learn from the answer whether the file exists. Later problems are reported
// as failures, not refusals.
qel::Result<WebStreamOutcome, platform::IoError> serve_for_owner(BrokerClient& conn, std::uint64_t stream,
                                                                 std::string_view origin, const web::ServeFor& req) {
  const auto err = [&](std::string message, bool refused) {
    return send_err(conn, stream, origin, message, refused, "WEB_SERVE_FOR");
  };
  const auto home = store::perch::home_dir();
  if (!admitted("", origin)) return err(std::string(kAccessDenied), true);
  // The asking node must be the one the audience belongs to; an audience that cannot be placed is
  // refused as well.
  auto where = webserve::endpoint_node(home, req.audience);
  if (!where || *where != origin) return err(std::string(kAccessDenied), true);
  if (!req.origin) return err(std::string(kAccessDenied), true);
  auto row = store::msgid::find_sent_row(home, *req.origin);
  // The message named as origin must be one this node sent that mentions the path to this
  // audience. That ties the request to something its owner already handed out.
  if (!store::msgid::sent_row_mentions(std::string_view(*req.origin), row, req.audience, req.path))
    return err(std::string(kAccessDenied), true);
  if (!std::filesystem::path(req.path).is_absolute())
    return err("SERVE_FOR_PATH: a relative path has no anchor on this node", false);
  std::error_code ec;
  (void)std::filesystem::symlink_status(req.path, ec);
  // exists follows links, so a link whose target is gone counts as missing.
  if (ec || !std::filesystem::exists(req.path, ec)) return err("SERVE_FOR_MISSING: " + req.path, false);
  auto r = servehost::handle_serve_request(
      home, servehost::ServeRequest{wire::serve::req::AddScoped{req.path, std::nullopt, req.origin, req.ttl_ms, req.audience}},
      wall_ms());
  if (!r) return err("SERVE_FOR_FAILED: " + r.error(), false);
  // The registry's own refusal is sent as a failure: access was already granted above, and the
  // asker gets the registry's reason.
  if (auto* refused = std::get_if<wire::serve::res::Refused>(&r->v)) return err(refused->error, false);
  auto* entry = std::get_if<wire::serve::res::Entry>(&r->v);
  if (!entry) return err("SERVE_FOR_UNEXPECTED: the registry answered something else", false);
  auto label = store::identity::machine_label_from_env();
  if (!label) return err(std::string(kNodeUnknown), false);
  auto port = servehost::query_docs_port(seed_socket_name());
  if (!port) return err("DOCS_PORT_DISCOVERY_FAILED: " + port.error().text, false);
  const std::string url = store::serving::entry_url_path(lower(*label), *port, entry->entry);
  if (auto s = send_record(conn, stream, WebRecord{web::ServeForReply{url, entry->entry.served_name}}, true); !s)
    return std::unexpected(s.error());
  proto::oneline::emit("WEB_SERVE_FOR: stream=" + std::to_string(stream) + " origin=" + std::string(origin) +
                       " outcome=registered name=" + entry->entry.served_name + " ttl_ms=" + std::to_string(req.ttl_ms) +
                       " audience=" + req.audience);
  // The answer was a record and not a page, so no body bytes are counted.
  return WebStreamOutcome{WebSent{200, 0}};
}

}  // namespace

// False for a value that does not parse as a web record and for a serve-for request, so only page
// fetches count.
bool is_fetch(const pj::JsonValue& first) {
  auto rec = wire::web_record_from_value(first);
  return rec && std::holds_alternative<web::Web>(rec->v);
}

// Sent as a failure and not as a refusal, because the asking side recognizes kBusy only when
// refused is false and then answers with a retry time.
qel::Result<void, platform::IoError> refuse_busy(BrokerClient& conn, std::uint64_t stream_id, std::string_view origin) {
  auto r = web_err(conn, stream_id, origin, kBusy, false);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Leaves out headers whose value holds control or non-ASCII characters; the rest of the reply goes
// out without them.
CollectedReply collect_reply(const webserve::Response& response) {
  CollectedReply out;
  out.status = static_cast<std::uint16_t>(response.status);
  for (const auto& [k, v] : response.headers)
    if (visible(v)) out.headers.emplace_back(k, v);
  out.body = response.body;
  return out;
}

// Answers the first record of an incoming stream. The error result means the connection or a file
// could not be used; a request that was refused or could not be served is an outcome with its own
// record to the asker. A page goes out as WebReply, then chunks, then WebDone, the order
// fetch_from_node relies on.
qel::Result<WebStreamOutcome, platform::IoError> serve_web_stream(BrokerClient& conn, std::uint64_t stream_id,
                                                                  std::string_view origin, const pj::JsonValue& first) {
  auto rec = wire::web_record_from_value(first);
  if (!rec) return web_err(conn, stream_id, origin, kBadRequest, false);
  if (auto* sf = std::get_if<web::ServeFor>(&rec->v)) return serve_for_owner(conn, stream_id, origin, *sf);
  auto* req = std::get_if<web::Web>(&rec->v);
  if (!req) return web_err(conn, stream_id, origin, kBadRequest, false);

  const auto home = store::perch::home_dir();
  const auto docs = home / "docs";
  auto label = store::identity::machine_label_from_env();
  if (!label) return web_err(conn, stream_id, origin, kNodeUnknown, false);
  // The asker may know this node by another label, so the first segment is replaced by our own
  // before routing.
  const std::string path = prefix_path(req->path, *label);
  auto entry = webserve::route_node_path(home, *label, path);
  const std::string target = entry && entry->origin ? *entry->origin : std::string();
  if (!admitted(target, origin)) return web_err(conn, stream_id, origin, kAccessDenied, true);
  // An entry with an audience goes only to the node where that audience lives now, on top of the
  // general admission. Both checks run before route is called.
  if (entry && entry->audience) {
    auto where = webserve::endpoint_node(home, *entry->audience);
    if (!where || *where != origin) return web_err(conn, stream_id, origin, kAccessDenied, true);
  }
  auto outcome = webserve::route(home, docs, *label, path, req->query, req->head);
  const std::optional<std::string_view> range =
      req->range ? std::optional<std::string_view>(*req->range) : std::nullopt;

  // 0 means that no head has been sent yet. A file that opens is streamed below and sets it; all
  // else falls through to the branch that builds the reply in memory.
  std::uint16_t status = 0;
  std::uint64_t sent = 0;
  if (auto* f = std::get_if<webserve::FileOutcome>(&outcome)) {
    std::ifstream in(f->path, std::ios::binary);
    // The file was found but cannot be opened: outcome is replaced by what respond makes of it,
    // and status stays 0 so the branch below sends that.
    if (!in) outcome = webserve::respond(outcome, req->head, range);
    if (in) {
      std::error_code ec;
      const auto len = std::filesystem::file_size(f->path, ec);
      if (ec) return std::unexpected(platform::IoError{platform::IoKind::Other, 0, ec.message()});
      const auto plan = webserve::file_plan(len, f->content_type, range);
      status = static_cast<std::uint16_t>(plan.status);
      if (auto s = send_record(conn, stream_id, WebRecord{web::WebReply{status, webserve::file_headers(plan)}}, false);
          !s)
        return std::unexpected(s.error());
      // A HEAD request gets the same headers and no chunks, but the closing WebDone still follows.
      if (!req->head) {
        in.seekg(static_cast<std::streamoff>(plan.offset));
        std::array<char, 65536> buf{};
        std::uint64_t left = plan.body_len;
        // Sends only the planned part, one buffer at a time, so a large file is never held whole:
        // a body_len of 100000 takes reads of 65536 and 34464.
        while (left > 0) {
          in.read(buf.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, buf.size())));
          const auto got = static_cast<std::size_t>(in.gcount());
          // A file that shrank since it was measured ends the loop here instead of spinning, and
          // sent keeps the count of bytes that really went out.
          if (got == 0) break;
          if (auto s = send_chunk(conn, stream_id, std::string_view(buf.data(), got)); !s)
            return std::unexpected(s.error());
          left -= got;
          sent += got;
        }
      }
    }
  }
  if (status == 0) {
    auto reply = collect_reply(webserve::respond(outcome, req->head, range));
    status = reply.status;
    if (auto s = send_record(conn, stream_id, WebRecord{web::WebReply{status, reply.headers}}, false); !s)
      return std::unexpected(s.error());
    if (!req->head) {
      auto n = send_bytes(conn, stream_id, reply.body);
      if (!n) return std::unexpected(n.error());
      sent = *n;
    }
  }
  // The only record of a served page sent with finish set; the head before it leaves the stream
  // open for the body.
  if (auto s = send_record(conn, stream_id, WebRecord{web::WebDone{}}, true); !s) return std::unexpected(s.error());
  proto::oneline::emit("WEB_STREAM: stream=" + std::to_string(stream_id) + " origin=" + std::string(origin) +
                       " outcome=sent status=" + std::to_string(status) + " bytes=" + std::to_string(sent) +
                       " path=" + path);
  return WebStreamOutcome{WebSent{status, sent}};
}

// Asks the owner to register path for audience and waits for one answer. Registered carries the
// URL, Declined carries the owner's reason and whether it was a refusal, and Unanswered covers
// whatever kept a usable answer from arriving.
ServeForAnswer request_serve_for(std::string_view broker, const std::filesystem::path& home, const FetchTarget& target,
                                 std::string_view path, std::string_view audience, std::uint64_t ttl_ms,
                                 const std::optional<std::string>& origin) {
  auto opened = open_web_stream(
      broker, home, target.node,
      WebRecord{web::ServeFor{std::string(path), std::string(audience), ttl_ms, origin}});
  if (!opened) return Unanswered{opened.error()};
  BrokerClient& conn = opened->conn;
  // Fixed once for the whole wait, unlike in fetch_from_node, where it is renewed after each batch
  // of data.
  const auto deadline = deadline_of(conn);
  wire::ndjson::WebRecordDecoder decoder;
  for (;;) {
    auto in = conn.await_reply(deadline);
    if (!in) return Unanswered{"the owner did not answer: " + in.error().text};
    auto* d = std::get_if<InboundStreamData>(&*in);
    if (!d || d->event.stream_id != opened->stream_id) continue;
    for (auto& rec : decoder.decode(d->data)) {
      if (std::holds_alternative<web::ServeFor>(rec.v)) continue;
      if (auto* r = std::get_if<web::ServeForReply>(&rec.v)) return Registered{r->url, r->served_name};
      if (auto* e = std::get_if<web::WebErr>(&rec.v)) return Declined{e->message, e->refused};
      // A page reply, a chunk or a finish cannot answer this request, so waiting on would bring
      // nothing better.
      return Unanswered{"the owner answered a different record kind"};
    }
  }
}

}  // namespace qel::client::webproxy
