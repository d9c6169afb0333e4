/*
 * Moves git branches between nodes as bundles cut into chunk records on a broker stream. The
 * serving side waits for one request, sorts its refs by the origin policy, and streams `git bundle
 * create` output straight from a pipe, ending with a Done, or an Err if the bundle fails. The
 * pulling side feeds chunks in strict offset order into `git index-pack` working in a scratch
 * directory, checks the history, and only then moves packs and refs into the repository and
 * merges. A running offset and a byte cap guard the intake, and failure or destruction clears the
 * scratch directory. ChunkLine builds and reads chunk lines without the full codec.
 */
#include "brain/sync/sync.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <future>
#include <limits>
#include <memory>
#include <system_error>

#include "client/brain_requests.hpp"
#include "platform/fs/fs.hpp"
#include "platform/proc/child_pipes.hpp"
#include "platform/proc/process.hpp"
#include "proto/text.hpp"
#include "store/context/invalidation.hpp"
#include "store/git/git.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "wire/mesh/feed_records.hpp"
#include "wire/mesh/line_decoder.hpp"

namespace qel::brain::sync {

namespace fs = std::filesystem;
using platform::IoError;
using platform::IoKind;
namespace ws = wire::sync;

namespace {

// Raw bytes per chunk record, before base64. A full piece grows to (65536 + 2) / 3 * 4 = 87384
// characters on the wire.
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

// Encodes one record as a line and sends it. `finish` is passed on as the stream's end marker, so
// it is true only for the last record this side means to send. The send's own success value is
// dropped.
qel::Result<void, IoError> send(client::BrokerClient& b, std::uint64_t stream, const wire::SyncRecord& rec, bool finish) {
  auto s = client::net_stream_send(b, stream, wire::ndjson::encode_sync_record(rec), 0, std::nullopt, finish);
  if (!s) return std::unexpected(s.error());
  return {};
}

IoError broker_error(const wire::msg::ErrorEvent& e) { return platform::io_error(IoKind::Other, e.message); }

// Scratch files go when they are done with; a failure to delete is not the pull's.
void remove_quietly(const Path& p) { (void)platform::fs::remove_file(p); }

namespace pipes = platform::child_pipes;
using ChunkFn = std::function<qel::Result<void, IoError>(std::uint64_t, std::string_view)>;

// The longest git may go without taking or giving a byte, and a run's bound.
constexpr auto git_idle = store::git::op_limit;
// A pipe this large lets git run ahead of the stream, and the stream ahead of git.
constexpr std::size_t pipe_bytes = std::size_t{1} << 20;

// Arguments are joined with plain spaces and no quoting, so the result is for error messages and
// not for a shell.
std::string join(const std::vector<std::string>& args) {
  std::string s;
  for (std::size_t i = 0; i < args.size(); ++i) s += (i ? " " : "") + args[i];
  return s;
}

// git as the stores run it: our identity, no prompt, no terminal; `env` over that.
platform::SpawnOptions git_options(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
  platform::SpawnOptions o;
  o.program = "git";
  o.args = std::move(args);
  o.env = {{"GIT_AUTHOR_NAME", std::string(store::git::committer_name)},
           {"GIT_COMMITTER_NAME", std::string(store::git::committer_name)},
           {"GIT_AUTHOR_EMAIL", std::string(store::git::committer_email)},
           {"GIT_COMMITTER_EMAIL", std::string(store::git::committer_email)},
           {"GIT_TERMINAL_PROMPT", "0"}};
  // Assigned after the defaults, so an entry in `env` replaces a default of the same name instead
  // of being ignored.
  for (const auto& [k, v] : env) o.env[k] = v;
  o.new_session = true;
  o.null_stdio = true;
  return o;
}

// "git <args> failed (exit Some(N)): <stderr>", as the stores' runner says it.
IoError git_failed(const std::vector<std::string>& args, const platform::ExitStatus& st, std::string_view err) {
  // The signal is looked at first, because a killed process has no exit code of its own to report.
  const std::string how = st.signal ? "was killed by signal " + std::to_string(*st.signal)
                                    : "failed (exit Some(" + std::to_string(st.code) + "))";
  const auto said = proto::text::trim(err);
  return platform::io_error(IoKind::Other, "git " + join(args) + " " + how + (said.empty() ? "" : ": ") + std::string(said));
}

// Runs git to its end and returns its standard output whole, so it suits short answers; bundles go
// through stream_bundle instead. A non-zero exit becomes an error that carries git's standard
// error.
qel::Result<std::string, IoError> run_git(std::vector<std::string> args, const std::map<std::string, std::string>& env = {},
                                          const std::optional<std::string>& input = std::nullopt) {
  // `args` is copied here and not moved, since the failure message below still needs it.
  auto o = git_options(args, env);
  QEL_TRY(r, pipes::run_to_end(std::move(o), input, git_idle));
  if (!r.status.success()) return std::unexpected(git_failed(args, r.status, r.err));
  return std::move(r.out);
}

// `fd` read to its end in pieces of `chunk_bytes`, the last one shorter.
qel::Result<void, IoError> read_pieces(const platform::Fd& fd, const ChunkFn& each) {
  // Short reads are gathered until the buffer is full, so a pipe that yields a few bytes at a time
  // does not produce tiny chunks. An input of 150000 bytes gives pieces at offsets 0, 65536 and
  // 131072, the last of 18928 bytes; an empty input gives no call at all.
  std::string buf(chunk_bytes, '\0');
  std::size_t have = 0;
  std::uint64_t offset = 0;
  for (;;) {
    QEL_TRY(n, pipes::read_some(fd, buf.data() + have, chunk_bytes - have, git_idle));
    have += n;
    // The room asked for is at least one byte on each read, because a full buffer is handed on and
    // emptied first. A read of zero therefore means the end of the input and not a lack of space.
    if (n != 0 && have < chunk_bytes) continue;
    if (have) QEL_TRY_VOID(each(offset, std::string_view(buf.data(), have)));
    offset += have;
    have = 0;
    if (n == 0) return {};
  }
}

// What goes into a bundle: the revisions for git and the branches they carry.
struct BundlePlan {
  // Branch names, each preceded by "^<tip>" when the puller's history can be cut off there.
  std::vector<std::string> revs;
  // Names only, without the cuts. This is the list the peer gets in Done, and when it is empty no
  // bundle is made.
  std::vector<std::string> included;
};

// Each wanted branch this node has, cut at the puller's tip when that is a commit of
// ours; one the puller has at our head stays out.
qel::Result<BundlePlan, IoError> plan_bundle(const Path& repo, const std::vector<store::git::BundleItem>& items) {
  BundlePlan plan;
  for (const auto& it : items) {
    QEL_TRY(head, store::git::branch_head(repo, it.branch));
    // A wanted branch that does not exist here is left out without an error, so one unknown name
    // does not spoil the pull of the others.
    if (!head) continue;
    // Only a full object id from the other side is believed; anything else is no tip.
    const bool tip = it.receiver_has && store::git::is_object_id(*it.receiver_has);
    if (tip && *it.receiver_has == *head) continue;
    if (tip) {
      QEL_TRY(known, store::git::has_commit(repo, *it.receiver_has));
      // With the puller at A and our head at B, the revisions become "^A" and the branch, and git
      // packs only what A does not reach. When A is unknown here no cut is added and the branch
      // goes with its whole history, because git would fail on an id it cannot find.
      if (known) plan.revs.push_back("^" + *it.receiver_has);
    }
    // One name that fails the check fails the whole plan, before git sees it.
    QEL_TRY_VOID(store::git::check_branch(it.branch));
    plan.revs.push_back(it.branch);
    plan.included.push_back(it.branch);
  }
  return plan;
}

// `git bundle create` to a pipe, handed to `each` in pieces as git writes it; its
// size. `sending` is set when it was `each` that failed.
qel::Result<std::uint64_t, IoError> stream_bundle(const Path& repo, const std::vector<std::string>& revs,
                                                  const ChunkFn& each, bool& sending) {
  // The "-" makes git write the bundle to standard output. After "--end-of-options" git takes the
  // rest as revisions, so nothing from the list can be read as a switch.
  std::vector<std::string> args{"-C", proto::text::to_valid_utf8(repo.string()), "bundle", "create", "-",
                                "--end-of-options"};
  args.insert(args.end(), revs.begin(), revs.end());
  QEL_TRY(out, pipes::make_pipe(pipe_bytes));
  QEL_TRY(err, pipes::make_pipe());
  auto o = git_options(args);
  o.stdout_fd = out.write.get();
  o.stderr_fd = err.write.get();
  auto child = platform::spawn(o);
  // The parent's copies of the write ends must go as soon as the child has its own. While one
  // stays open the pipe has no end, and read_pieces would wait for more until the idle limit even
  // after git has exited.
  out.write.reset();
  err.write.reset();
  if (!child) return std::unexpected(child.error());
  // Standard error is drained in the background. Otherwise git could block on a full error pipe
  // while this thread waits for its standard output, and neither would move.
  auto err_f = pipes::start_reader(std::move(err.read), true);
  auto stop = [&] {
    (void)child->signal(SIGKILL);
    (void)child->wait();
  };
  std::uint64_t total = 0;
  auto read = read_pieces(out.read, [&](std::uint64_t offset, std::string_view bytes) -> qel::Result<void, IoError> {
    auto s = each(offset, bytes);
    // Tells a broken stream from a failing git. The caller can still report the second to the
    // peer, but not the first. The flag is only ever set here, so it must come in as false.
    if (!s) sending = true;
    total = offset + bytes.size();
    return s;
  });
  if (!read) {
    // Git may still be writing when reading stops early, so it is killed and waited for before
    // returning, which leaves no process behind.
    stop();
    if (sending || !read.error().is(IoKind::TimedOut)) return std::unexpected(read.error());
    return std::unexpected(platform::io_error(IoKind::TimedOut, "git bundle create wrote nothing for " +
                                                                    std::to_string(git_idle.count() / 1000) + "s"));
  }
  // The end of standard output does not mean success: git may fail after its last byte. Only the
  // exit status decides whether the pieces already handed on make a whole bundle.
  QEL_TRY(st, child->wait_for(git_idle));
  if (!st) {
    stop();
    return std::unexpected(platform::io_error(IoKind::TimedOut, "git bundle create did not exit"));
  }
  if (!st->success()) return std::unexpected(git_failed(args, *st, pipes::take(err_f)));
  return total;
}

}  // namespace

OriginPolicy load_origin_policy() {
  auto sv = store::load_subnets_and_visibility();
  return OriginPolicy{std::move(sv.subnets), store::roster::load(), std::move(sv.visibility)};
}

// Builds the rules and the two callbacks that the feed filter asks. Both callbacks hold `policy`
// by reference, so the returned pass must not outlive it; `origin` is copied into the closure and
// may go away.
wire::SyncPullPass visibility_pass(const OriginPolicy& policy, std::string origin, bool synced_only) {
  wire::SyncPullPass pass;
  for (const auto& [name, hide_new] : policy.subnets) pass.rules.push_back({name, hide_new});
  pass.peer_is_live_member = [&policy, origin](const std::string& subnet) {
    return policy.roster.member_index(subnet, origin).has_value();
  };
  pass.visible = [&policy, synced_only](const std::string& subnet, bool hide_new, std::string_view endpoint) {
    // Two questions with different answers: without `synced_only` it is enough that the subnet is
    // not hidden from the endpoint, with it the subnet must sync to that endpoint.
    if (!synced_only) return !store::visibility::is_hidden(policy.visibility, endpoint, subnet, hide_new);
    return store::visibility::syncs_to(policy.visibility, endpoint, subnet, hide_new);
  };
  return pass;
}

// Puts the ref through the same filter as the feed, in its stricter synced-only form. serve_pull
// relies on this for each ref it is asked for.
bool ref_visible_to(const OriginPolicy& policy, std::string_view ref, std::string_view origin) {
  return wire::SyncPullFeed::branch_visible(visibility_pass(policy, std::string(origin), true), ref);
}

// Turns an id into a name with no separators or dots, so it cannot leave the directory it is put
// in. "pull-7" stays as it is and "../x" becomes "___x". Different ids can end up with the same
// stem, as "a/b" and "a_b" do.
std::string sanitize_file_stem(std::string_view id) {
  std::string out;
  for (std::size_t i = 0; i < id.size();) {
    const auto c = proto::text::decode_utf8(id, i);
    const char b = id[i];
    // Only one-byte characters can be kept. A longer UTF-8 sequence is stepped over as a whole and
    // gives a single underscore, not one for each byte.
    const bool keep = c.len == 1 && ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-');
    out += keep ? b : '_';
    i += c.len;
  }
  return out;
}

qel::Result<void, IoError> read_chunks(
    const Path& path, const std::function<qel::Result<void, IoError>(std::uint64_t, std::string_view)>& each) {
  // Close-on-exec: git runs while a bundle is read.
  platform::Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Any failure to open is reported as NotFound, whatever its cause.
  if (!in) return std::unexpected(platform::io_error(IoKind::NotFound, "cannot open " + path.string()));
  return read_pieces(in, each);
}

// Learns the shape of a chunk line by encoding one sample and cutting it at the offset and the
// data. The parts thus follow the codec's own field order and escaping of the id. Without a clear
// cut it returns nothing, and callers then use the codec for each chunk.
std::optional<ChunkLine> ChunkLine::for_id(std::string_view sync_id) {
  // Values that the codec writes as they are, cut out of its line again.
  const std::string offset_mark = std::to_string(std::numeric_limits<std::uint64_t>::max());
  const std::string data_mark = "\"QUJD\"";
  std::string line = wire::ndjson::encode_sync_record({ws::Chunk{std::string(sync_id), std::numeric_limits<std::uint64_t>::max(),
                                                                 wire::B64{"QUJD"}}});
  if (!line.ends_with('\n')) return std::nullopt;
  line.pop_back();
  const auto o = line.find(offset_mark), d = line.find(data_mark);
  // Each mark must occur once, the offset before the data. An id that itself holds the digits
  // 18446744073709551615 would make the first mark ambiguous, and a cut in the wrong place would
  // give broken lines.
  if (o == std::string::npos || d == std::string::npos || d < o + offset_mark.size() ||
      line.find(offset_mark, o + 1) != std::string::npos || line.find(data_mark, d + 1) != std::string::npos)
    return std::nullopt;
  ChunkLine c;
  c.head_ = line.substr(0, o);
  // The cut runs up to and including the opening quote of the data, and `tail_` begins with the
  // closing one, so the base64 text fits between them with nothing added.
  c.mid_ = line.substr(o + offset_mark.size(), d + 1 - (o + offset_mark.size()));
  c.tail_ = line.substr(d + data_mark.size() - 1);
  return c;
}

std::string ChunkLine::write(std::uint64_t offset, std::string_view bytes) const {
  std::string line;
  // Room for the longest line: 20 digits hold the largest 64-bit offset, base64 takes four
  // characters for each started group of three bytes, and one more is for the newline.
  line.reserve(head_.size() + 20 + mid_.size() + (bytes.size() + 2) / 3 * 4 + tail_.size() + 1);
  line += head_;
  line += std::to_string(offset);
  line += mid_;
  line += wire::base64_encode(bytes);
  line += tail_;
  line += '\n';
  return line;
}

// The reverse of `write`, for a line without its newline. It accepts only the exact form the codec
// gives for this id; an empty result means "let the codec read it", not that the line is bad. The
// data is returned still encoded.
std::optional<ChunkLine::Read> ChunkLine::read(std::string_view line) const {
  if (!line.starts_with(head_)) return std::nullopt;
  line.remove_prefix(head_.size());
  // When the line is digits to its end the search gives npos, and `min` turns that into the
  // length.
  const auto digits = std::min(line.find_first_not_of("0123456789"), line.size());
  // JSON writes no leading zeros.
  if (digits == 0 || (digits > 1 && line.front() == '0')) return std::nullopt;
  Read r;
  // Digits beyond the 64-bit range, such as 18446744073709551616, fail here instead of wrapping
  // round to a small offset.
  if (std::from_chars(line.data(), line.data() + digits, r.offset).ec != std::errc()) return std::nullopt;
  line.remove_prefix(digits);
  if (!line.starts_with(mid_)) return std::nullopt;
  line.remove_prefix(mid_.size());
  // The data ends at its closing quote; an escape in it is the codec's to read. What is
  // not base64 otherwise, the decoder refuses.
  const auto data = line.find('"');
  if (data == std::string_view::npos || line.substr(0, data).find('\\') != std::string_view::npos ||
      line.substr(data) != tail_)
    return std::nullopt;
  r.data_b64 = line.substr(0, data);
  return r;
}

// The visitor has an overload for each alternative, so adding one to the variant without a case
// here does not compile.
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

// Answers one pull request on an open stream. Trouble with the stream comes back as an error,
// while trouble with git is told to the peer and comes back as a Failed outcome. A refusal of some
// refs does not stop the others.
qel::Result<SyncServeOutcome, IoError> serve_pull(client::BrokerClient& b, std::uint64_t stream, std::string_view origin,
                                                  const store::contextstore::ContextStore& repo,
                                                  const OriginPolicy& policy, const Path& /*dir*/) {
  // The subscription has to come before the wait, since it is what brings the stream's data into
  // the replies read below.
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
      // The peer ended its side without a request, so an empty final send closes ours and nothing
      // is served.
      auto s = client::net_stream_send(b, stream, "", 0, std::nullopt, true);
      if (!s) return std::unexpected(s.error());
      return SyncServeOutcome{Detached{}};
    }
  }

  std::vector<std::string> allowed, refused;
  for (const auto& r : req->refs) (ref_visible_to(policy, r, origin) ? allowed : refused).push_back(r);
  // The refusal goes out before any chunk and does not end the stream, because chunks or a Done
  // still follow. Refs that are allowed but not held here are not listed in it.
  if (!refused.empty())
    QEL_TRY_VOID(send(b, stream, {ws::Deny{req->sync_id, refused, std::string(deny_message)}}, false));

  std::vector<store::git::BundleItem> items;
  for (const auto& r : allowed) {
    auto tip = req->have_tips.find(r);
    items.push_back({r, tip == req->have_tips.end() ? std::nullopt : std::optional<std::string>(tip->second)});
  }
  // Tells the peer why and ends the stream. If even that cannot be sent, the stream error takes
  // the place of the Failed outcome.
  auto failed = [&](const IoError& e) -> qel::Result<SyncServeOutcome, IoError> {
    QEL_TRY_VOID(send(b, stream, {ws::Err{req->sync_id, "bundle failed: " + e.text}}, true));
    return SyncServeOutcome{Failed{e.text}};
  };
  auto plan = plan_bundle(repo.seed, items);
  if (!plan) return failed(plan.error());
  // Nothing to send is a success. Done with zero bytes and no refs lets the puller finish without
  // starting git.
  if (plan->included.empty()) {
    QEL_TRY_VOID(send(b, stream, {ws::Done{req->sync_id, 0, {}}}, true));
    return SyncServeOutcome{UpToDate{std::move(refused)}};
  }
  bool sending = false;
  const auto chunk_line = ChunkLine::for_id(req->sync_id);
  auto sent = stream_bundle(repo.seed, plan->revs, [&](std::uint64_t offset, std::string_view bytes) -> qel::Result<void, IoError> {
    // Both ways produce the same record; the ready-made line only spares the codec's work on each
    // 64 KiB piece.
    if (!chunk_line) return send(b, stream, {ws::Chunk{req->sync_id, offset, wire::B64::of(bytes)}}, false);
    auto s = client::net_stream_send(b, stream, chunk_line->write(offset, bytes), 0, std::nullopt, false);
    if (!s) return std::unexpected(s.error());
    return {};
  }, sending);
  if (!sent) {
    // After a failed send there is no use in sending an Err on the same stream, so the error goes
    // straight to the caller.
    if (sending) return std::unexpected(sent.error());
    return failed(sent.error());
  }
  const std::uint64_t total = *sent;
  // The chunks may take long to drain to a slow peer: the wait for "done" goes on while
  // the peer takes them.
  QEL_TRY_VOID(client::net_stream_send_whole(
      b, stream, wire::ndjson::encode_sync_record({ws::Done{req->sync_id, total, plan->included}})));
  return SyncServeOutcome{Sent{total, std::move(plan->included), std::move(refused)}};
}

namespace {

IoError incomplete(std::string text) { return platform::io_error(IoKind::UnexpectedEof, "bundle incomplete: " + text); }

IoError errno_error(std::string what) {
  return platform::io_error(IoKind::Other, std::move(what) + ": " + std::generic_category().message(errno));
}

}  // namespace

qel::Result<void, IoError> BundleReceiver::open() {
  // Creates the file or empties an old one, so leftovers of an earlier run cannot count towards
  // the size. The "e" closes it on exec, which keeps it out of child processes.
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
  // Written as a subtraction so that the sum cannot overflow; `received_` does not pass `cap_`, so
  // the difference is not negative. With a cap of 100 and 90 bytes received, 10 more are taken and
  // 11 are refused.
  if (bytes.size() > cap_ - received_) {
    remove();
    return std::unexpected(incomplete("more than the " + std::to_string(cap_) + "-byte cap"));
  }
  if (!f_) return std::unexpected(platform::io_error(IoKind::Other, "write " + path_.string() + ": not open"));
  if (::fseeko(f_, static_cast<off_t>(offset), SEEK_SET) != 0 ||
      std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size())
    return std::unexpected(errno_error("write " + path_.string()));
  // Moves on only after a full write. After a failed one the expected offset is unchanged, and the
  // seek above puts the position back, whatever part was written.
  received_ += bytes.size();
  return {};
}

qel::Result<void, IoError> BundleReceiver::finish(std::uint64_t total) {
  // Closing comes first because it flushes the buffer; measured before that, the file could look
  // shorter than it is. The size on disk, not the running count, is what is compared with the
  // peer's total.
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
  // Clearing the pointer lets `close` be called again without harm, as happens when `finish`
  // closes the file and then removes it.
  if (f_) std::fclose(f_);
  f_ = nullptr;
}

void BundleReceiver::remove() {
  close();
  remove_quietly(path_);
}

namespace {

// A header longer than this is not one git wrote for a few branches.
constexpr std::size_t header_cap = std::size_t{8} << 20;

IoError not_a_bundle(std::string why) { return platform::io_error(IoKind::InvalidData, "not a git bundle: " + why); }

// Git is run with "-C", so a relative path in its environment would be taken from the repository
// and not from our working directory. If no absolute form can be had, the path is returned
// unchanged.
Path absolute_path(const Path& p) {
  std::error_code ec;
  auto a = fs::absolute(p, ec);
  return ec ? p : a;
}

// The object directory of `repo`, bare or not, as a path that holds from anywhere.
Path objects_of(const Path& repo) {
  std::error_code ec;
  if (fs::is_directory(repo / "objects", ec)) return absolute_path(repo / "objects");
  return absolute_path(repo / ".git" / "objects");
}

// Moves what index-pack wrote into the repository's pack directory, each index after
// its pack, so that git never sees an index without its pack. `placed` gets the files
// that were not there before, for taking them out again.
qel::Result<void, IoError> move_packs(const Path& from, const Path& to, std::vector<Path>& placed) {
  std::vector<Path> files;
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("pack-")) files.push_back(it->path());
  if (ec) return std::unexpected(platform::io_error(IoKind::Other, "list " + from.string() + ": " + ec.message()));
  std::stable_partition(files.begin(), files.end(), [](const Path& p) { return p.extension() != ".idx"; });
  QEL_TRY_VOID(platform::fs::create_dirs(to));
  for (const auto& f : files) {
    const Path dest = to / f.filename();
    // Has to be asked before the rename, which replaces an existing file. A pack that was already
    // there may hold objects the repository relies on, so it must not be among the files taken out
    // on failure.
    const bool there = fs::exists(dest, ec);
    fs::rename(f, dest, ec);
    // A rename cannot cross filesystems. Copying under another name first means that git does not
    // meet a half-written pack under its final name.
    if (ec == std::errc::cross_device_link) {
      // The scratch directory is on another filesystem: copy beside the target, then rename.
      const Path tmp = to / ("tmp_" + f.filename().string());
      ec.clear();
      fs::copy_file(f, tmp, fs::copy_options::overwrite_existing, ec);
      if (!ec) fs::rename(tmp, dest, ec);
      if (ec) remove_quietly(tmp);
    }
    if (ec) return std::unexpected(platform::io_error(IoKind::Other, "move " + f.string() + ": " + ec.message()));
    if (!there) placed.push_back(dest);
  }
  return {};
}

// Takes out the files `move_packs` placed, indexes first.
void unplace(const std::vector<Path>& placed) {
  for (auto it = placed.rbegin(); it != placed.rend(); ++it) remove_quietly(*it);
}

}  // namespace

// `git index-pack` on its way: its standard input and the text of its standard error.
struct BundleIntake::Pack {
  // Kept after the start only so that a later failure can name the command.
  std::vector<std::string> args;
  platform::ChildProcess child;
  // The write end of git's standard input. Resetting it is how git learns that the pack is
  // complete.
  platform::Fd in;
  std::future<std::string> err;
};

BundleIntake::BundleIntake(Path repo, Path work, std::uint64_t cap)
    : repo_(std::move(repo)), work_(absolute_path(work)), cap_(cap) {}

BundleIntake::~BundleIntake() { abort(); }

// Serves both as rollback and as final cleanup, and may be called more than once. It kills and
// reaps a running index-pack, then deletes the scratch directory. Without a `pack_`, later calls
// to `feed` and `finish` fail instead of writing to a dead process.
void BundleIntake::abort() {
  if (pack_) {
    (void)pack_->child.signal(SIGKILL);
    (void)pack_->child.wait();
    pack_.reset();
  }
  platform::fs::remove_tree_quietly(work_);
}

qel::Result<void, IoError> BundleIntake::fail(IoError e) {
  abort();
  return std::unexpected(std::move(e));
}

qel::Result<void, IoError> BundleIntake::accept(std::uint64_t offset, std::string_view bytes) {
  if (offset != received_)
    return fail(incomplete("chunk at offset " + std::to_string(offset) + " after " + std::to_string(received_) +
                           " bytes"));
  if (bytes.size() > cap_ - received_) return fail(incomplete("more than the " + std::to_string(cap_) + "-byte cap"));
  // Header and pack are counted together, since the peer's total is the size of the whole bundle.
  received_ += bytes.size();
  if (auto t = take(bytes); !t) return fail(std::move(t.error()));
  return {};
}

qel::Result<void, IoError> BundleIntake::take(std::string_view bytes) {
  if (header_done_) return feed(bytes);
  // The header may arrive in any number of pieces, so it is gathered and searched as a whole. An
  // empty line cut between two chunks is still found.
  header_ += bytes;
  // The header ends at its first empty line; what follows is the pack.
  const auto end = header_.find("\n\n");
  if (end == std::string::npos) {
    if (header_.size() > header_cap) return std::unexpected(not_a_bundle("no end to its header"));
    return {};
  }
  // Copied out before `header_` is shortened, since it is a part of it. For a header ending in
  // "main\n\nPACK", `end` is at the first newline: the header keeps that newline and `rest` starts
  // at "PACK".
  const std::string rest = header_.substr(end + 2);
  header_.resize(end + 1);
  // The header is judged before index-pack starts, so a bundle with a bad signature, id or branch
  // name costs no process.
  QEL_TRY_VOID(read_header());
  header_done_ = true;
  header_.clear();
  QEL_TRY_VOID(start_pack());
  return feed(rest);
}

qel::Result<void, IoError> BundleIntake::read_header() {
  std::string_view h = header_;
  auto line = [&] {
    const auto nl = h.find('\n');
    // Each call takes one line off the front of `h`. At the last line without a newline, npos
    // makes substr take all that is left, and `h` becomes empty, which ends the loop.
    auto l = h.substr(0, nl);
    h.remove_prefix(nl == std::string_view::npos ? h.size() : nl + 1);
    return l;
  };
  const auto signature = line();
  const bool v3 = signature == "# v3 git bundle";
  if (!v3 && signature != "# v2 git bundle") return std::unexpected(not_a_bundle("it begins " + proto::text::debug_str(signature)));
  while (!h.empty()) {
    const auto l = line();
    if (v3 && l.starts_with("@")) {
      // The object format is the repository's own business; a filtered bundle lacks objects.
      if (!l.starts_with("@object-format=")) return std::unexpected(not_a_bundle("capability " + std::string(l)));
      continue;
    }
    const bool prerequisite = l.starts_with("-");
    const auto body = prerequisite ? l.substr(1) : l;
    const auto sp = body.find(' ');
    const auto id = body.substr(0, sp);
    // Checked for prerequisites as well as heads. The head ids are later given to rev-list as
    // arguments and written into update-ref commands, so nothing but an object id may get through.
    if (!store::git::is_object_id(id)) return std::unexpected(not_a_bundle("the line " + proto::text::debug_str(l)));
    // What the pack needs is checked when it is whole.
    if (prerequisite || sp == std::string_view::npos) continue;
    const auto ref = body.substr(sp + 1);
    // Tags and other refs are passed over, and so is the bare prefix, whose length is 11. From
    // "refs/heads/p-x" the branch "p-x" remains.
    if (!ref.starts_with("refs/heads/") || ref.size() == 11) continue;
    // A bundle comes from another node: a head it names must be a branch name of ours.
    const std::string branch(ref.substr(11));
    QEL_TRY_VOID(store::git::check_branch(branch));
    // If a branch is listed twice, the later line wins.
    heads_[branch] = std::string(id);
  }
  return {};
}

qel::Result<void, IoError> BundleIntake::start_pack() {
  // Clears what an earlier run may have left under the same name, so that `finish` moves only
  // packs made by this one.
  platform::fs::remove_tree_quietly(work_);
  QEL_TRY_VOID(platform::fs::create_dirs(work_ / "pack"));
  // The bundle may leave out base objects that the puller already has. "--fix-thin" adds them to
  // the pack, so that it stands on its own once it is moved.
  std::vector<std::string> args{"-C", proto::text::to_valid_utf8(repo_.string()), "index-pack", "--fix-thin",
                                "--stdin"};
  // The pack's objects go to `work`; the repository's are there to resolve it against.
  auto o = git_options(args, {{"GIT_OBJECT_DIRECTORY", work_.string()},
                              {"GIT_ALTERNATE_OBJECT_DIRECTORIES", objects_of(repo_).string()},
                              {"GIT_QUARANTINE_PATH", work_.string()}});
  QEL_TRY(in, pipes::make_pipe(pipe_bytes));
  QEL_TRY(err, pipes::make_pipe());
  o.stdin_fd = in.read.get();
  o.stderr_fd = err.write.get();
  auto child = platform::spawn(o);
  // Our copy of the read end has to go: with it open, a write after git's death would fill the
  // pipe and wait, when it should fail at once.
  in.read.reset();
  err.write.reset();
  if (!child) return std::unexpected(child.error());
  pack_ = std::make_unique<Pack>(Pack{std::move(args), std::move(*child), std::move(in.write),
                                      pipes::start_reader(std::move(err.read), true)});
  return {};
}

qel::Result<void, IoError> BundleIntake::feed(std::string_view bytes) {
  if (!pack_) return std::unexpected(platform::io_error(IoKind::Other, "the bundle intake has already failed"));
  if (bytes.empty()) return {};
  auto w = pipes::write_all(pack_->in, bytes, git_idle);
  if (w) return {};
  // Mostly git ended early, and what it said is the reason.
  pack_->in.reset();
  auto st = pack_->child.wait_for(git_idle);
  if (st && *st && !(*st)->success()) return std::unexpected(git_failed(pack_->args, **st, pipes::take(pack_->err)));
  return std::unexpected(platform::io_error(w.error().kind, "feeding git index-pack: " + w.error().text));
}

// Turns the received pack into repository content in a fixed order: sizes, index-pack's exit,
// history, packs, refs. The refs come last, so they cannot name objects that are not in place. It
// returns each branch with its fetched head; the branches themselves are not moved here.
qel::Result<std::map<std::string, std::string>, IoError> BundleIntake::finish(std::uint64_t total) {
  auto failed = [&](IoError e) -> qel::Result<std::map<std::string, std::string>, IoError> {
    abort();
    return std::unexpected(std::move(e));
  };
  if (received_ != total || total > cap_)
    return failed(incomplete(std::to_string(received_) + " of " + std::to_string(total) + " bytes"));
  if (!header_done_) return failed(incomplete("its header has no end"));
  if (!pack_) return failed(platform::io_error(IoKind::Other, "the bundle intake has already failed"));
  // Git reads until the end of its input, so without this it would not exit and the wait would run
  // out.
  pack_->in.reset();
  auto st = pack_->child.wait_for(git_idle);
  if (!st) return failed(st.error());
  if (!*st) return failed(platform::io_error(IoKind::TimedOut, "git index-pack did not exit"));
  if (!(*st)->success()) return failed(git_failed(pack_->args, **st, pipes::take(pack_->err)));
  // The child has been waited for already. Dropping it here keeps `abort` from signalling a
  // process id that may belong to another process by then.
  pack_.reset();
  // No branch heads means nothing would point at the pack, so it is thrown away and the empty map
  // is returned as a success.
  if (heads_.empty()) {
    abort();
    return heads_;
  }

  const std::string repo = proto::text::to_valid_utf8(repo_.string());
  // Each head's history must be whole here, down to what this repository already
  // holds, before anything points at it.
  std::vector<std::string> walk{"-C", repo, "rev-list", "--objects", "--quiet"};
  for (const auto& [branch, id] : heads_) walk.push_back(id);
  // Ends the walk at whatever our own refs reach, so only the new part of the history is visited.
  // A new commit whose parent is neither in the pack nor here makes rev-list fail.
  walk.insert(walk.end(), {"--not", "--all"});
  auto whole = run_git(walk, {{"GIT_OBJECT_DIRECTORY", work_.string()},
                              {"GIT_ALTERNATE_OBJECT_DIRECTORIES", objects_of(repo_).string()}});
  if (!whole) return failed(platform::io_error(IoKind::InvalidData, "bundle history incomplete: " + whole.error().text));
  std::vector<Path> placed;
  if (auto moved = move_packs(work_ / "pack", objects_of(repo_) / "pack", placed); !moved) {
    // Also needed when the move stopped half way, as `placed` then lists the files that had
    // already arrived.
    unplace(placed);
    return failed(moved.error());
  }
  std::string updates;
  // One line for each head, such as "update refs/qel-sync/main <id>". These refs keep the fetched
  // commits reachable for git while the local branches stay where they are.
  for (const auto& [branch, id] : heads_) updates += "update refs/qel-sync/" + branch + " " + id + "\n";
  // All of them or none.
  if (auto set = run_git({"-C", repo, "update-ref", "--stdin"}, {}, updates); !set) {
    unplace(placed);
    return failed(set.error());
  }
  // On this path only the cleanup is left to do: the packs have been moved out and the scratch
  // directory goes.
  abort();
  return heads_;
}

namespace {

// Holds references to the caller's objects, so it must not outlive the call that made it.
struct PullRun {
  client::BrokerClient& b;
  std::uint64_t stream;
  const std::vector<std::string>& wanted;
  const store::contextstore::ContextStore& repo;
  // Set by `exchange` and read by the caller afterwards, to decide whether the stream may still be
  // used for cleanup.
  bool timed_out = false;

  qel::Result<SyncPullReport, IoError> exchange(const std::string& sync_id, const Path& dir);
  qel::Result<SyncPullReport, IoError> apply(BundleIntake& intake, const ws::Done& done,
                                             std::vector<std::string> denied);
};

// Sends the request, then handles records as they come until Done, Err or a local failure sets
// `ended`. The intake is a local, so each way out of here stops git and clears its directory.
qel::Result<SyncPullReport, IoError> PullRun::exchange(const std::string& sync_id, const Path& dir) {
  ws::Request req{sync_id, wanted, {}};
  for (const auto& r : wanted) {
    QEL_TRY(head, store::git::branch_head(repo.seed, r));
    // A branch not held here gets no tip, and the peer then sends its whole history.
    if (head) req.have_tips[r] = *head;
  }
  QEL_TRY_VOID(send(b, stream, {std::move(req)}, true));

  BundleIntake intake(repo.seed, dir / ("recv-" + sanitize_file_stem(sync_id) + ".objects"));

  std::vector<std::string> denied;
  const auto chunk_line = ChunkLine::for_id(sync_id);
  // The first result stands. One event can carry several lines, and those after the end are
  // skipped, so a chunk that follows a failure does not reach the intake.
  std::optional<qel::Result<SyncPullReport, IoError>> ended;
  auto stop = [&](IoError e) { ended = std::unexpected(std::move(e)); };
  auto chunk = [&](std::uint64_t offset, std::string_view data_b64) {
    auto bytes = wire::base64_decode(data_b64);
    if (!bytes) return stop(platform::io_error(IoKind::InvalidData, "chunk data_b64: " + bytes.error()));
    if (auto taken = intake.accept(offset, *bytes); !taken) stop(std::move(taken.error()));
  };
  // A line that does not read is dropped, as the codec's line decoder drops it.
  auto on_line = [&](std::string_view line) {
    if (ended) return;
    if (chunk_line)
      if (auto c = chunk_line->read(line)) return chunk(c->offset, c->data_b64);
    auto rec = wire::SyncRecord::from_json_line(line);
    if (!rec) return;
    if (auto* x = std::get_if<ws::Deny>(&rec->v); x && x->sync_id == sync_id) {
      denied.insert(denied.end(), x->refs.begin(), x->refs.end());
    } else if (auto* c = std::get_if<ws::Chunk>(&rec->v); c && c->sync_id == sync_id) {
      chunk(c->offset, c->data_b64.text);
    } else if (auto* done = std::get_if<ws::Done>(&rec->v); done && done->sync_id == sync_id) {
      // The merge runs inside the line callback, and `denied` is moved away. That is fine because
      // `ended` is then set and no further line is handled.
      ended = apply(intake, *done, std::move(denied));
    } else if (auto* err = std::get_if<ws::Err>(&rec->v); err && err->sync_id == sync_id) {
      intake.abort();
      stop(platform::io_error(IoKind::Other, "sync refused: " + err->message));
    }
  };
  auto deadline = b.capped_deadline();
  wire::ndjson::LineSplitter lines;
  for (;;) {
    auto in = b.await_reply(deadline);
    if (!in) {
      timed_out = in.error().is(IoKind::TimedOut);
      return std::unexpected(timed_out ? client::peer_went_quiet(in.error()) : in.error());
    }
    if (auto* e = std::get_if<wire::msg::ErrorEvent>(&*in)) return std::unexpected(broker_error(*e));
    if (auto* eof = std::get_if<wire::msg::NetStreamEof>(&*in); eof && eof->stream_id == stream) {
      intake.abort();
      return std::unexpected(platform::io_error(IoKind::UnexpectedEof, "stream ended before Done"));
    }
    auto* d = std::get_if<client::InboundStreamData>(&*in);
    if (!d || d->event.stream_id != stream) continue;
    // Renewed only by data on this stream, so a long transfer may go on as long as it moves.
    // Traffic for other streams passes the `continue` above and does not extend the wait.
    deadline = b.capped_deadline();
    lines.feed(d->data, on_line);
    if (ended) return std::move(*ended);
  }
}

qel::Result<SyncPullReport, IoError> PullRun::apply(BundleIntake& intake, const ws::Done& done,
                                                    std::vector<std::string> denied) {
  SyncPullReport report;
  report.denied = std::move(denied);
  // The peer had nothing newer or refused everything; the report then holds only the denials. A
  // total of zero after bytes did arrive is not let through here and fails the size check in
  // `finish`.
  if (done.total == 0 && intake.received() == 0) {
    intake.abort();
    return report;
  }
  QEL_TRY(fetched, intake.finish(done.total));
  for (const auto& ref : done.refs) {
    // Only what was asked for is merged; anything else the peer put in stays fetched.
    if (std::find(wanted.begin(), wanted.end(), ref) == wanted.end()) continue;
    auto it = fetched.find(ref);
    if (it == fetched.end()) continue;
    // Merges run one after the other. An error stops the rest but does not undo those already
    // made.
    QEL_TRY(m, store::syncmerge::merge_fetched(repo, ref, it->second));
    report.merges.push_back(std::move(m));
  }
  // One invalidation covers the whole pull, however many "p-" branches were merged. Its failure is
  // ignored, as the merges have already been made.
  if (std::any_of(report.merges.begin(), report.merges.end(),
                  [](const auto& m) { return m.branch.starts_with("p-"); }))
    (void)store::syncmerge::record_invalidation(store::InvalScope{store::InvalScope::Global{}});
  return report;
}

}  // namespace

// Opens a stream, runs one exchange on it and retires it. The operation id makes the sync id: 7
// gives "pull-7" and the scratch directory "recv-pull-7.objects", so pulls sharing `dir` need
// different ids.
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
