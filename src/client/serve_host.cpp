/*
 * Works both ends of the serve control. The client functions each open one connection for one
 * request, and a worker thread does the pipe work so that the caller can stop waiting at its
 * bound. In the daemon a frame is parsed, answered from published state (docs port, LAN control)
 * or run as a registry turn: take the process's writer mutex, then the lock file, read the
 * registry, change it in memory, save it. Reaping takes both locks in the same order. Failures
 * inside a turn travel as texts and leave the frame handler as refusals, so the asker still gets a
 * reply envelope.
 */
#include "client/serve_host.hpp"

#include "runtime/registry/registry.hpp"

#include "platform/result.hpp"
#include "platform/settings.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stop_token>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "client/daemon_config.hpp"
#include "client/ipc.hpp"
#include "platform/proc/daemonize.hpp"
#include "platform/fs/flock.hpp"
#include "platform/fs/fs.hpp"
#include "platform/threads.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"
#include "store/serving/name_room.hpp"
#include "store/serving/serving.hpp"
#include "store/util/util.hpp"

namespace qel::client::docshost {

namespace {
// 0 stands for no bound listener, so a separate flag is not needed.
std::atomic<std::uint16_t> g_bound_port{0};
// Guards g_unbound; the port is a single atomic and does without it.
std::mutex g_unbound_mu;
std::string g_unbound;
}  // namespace

std::uint16_t bound_port() { return g_bound_port.load(); }
void publish_bound_port(std::uint16_t port) { g_bound_port.store(port); }

// Returns a copy made under the lock, so a publish on another thread cannot change the text while
// the caller reads it.
std::string unbound_reason() {
  std::lock_guard g(g_unbound_mu);
  return g_unbound;
}
void publish_unbound_reason(std::string why) {
  std::lock_guard g(g_unbound_mu);
  g_unbound = std::move(why);
}

// The environment value wins only when it parses into 1 to 65535. " 5480 " gives 5480, while "0",
// "70000" or "abc" is passed over as if unset and the configured port decides. A configured 0 is
// returned as 0, not replaced by 5474.
std::uint16_t docs_port(std::optional<std::uint16_t> configured, std::optional<std::string_view> env) {
  if (env) {
    std::string_view t = proto::text::trim(*env);
    if (auto v = store::parse_u64_decimal(t); v && *v > 0 && *v <= 65535) return static_cast<std::uint16_t>(*v);
  }
  if (configured) return *configured;
  return 5474;
}

std::uint16_t configured_docs_port() {
  return docs_port(daemon_config::load().docs_port, platform::settings::raw(platform::settings::Key::DocsPort));
}

std::string local_docs_url(std::string_view label, std::uint16_t port) {
  return store::serving::node_base_url(label, port) + "/docs/";
}

}  // namespace qel::client::docshost

namespace qel::client::servehost {

using platform::io_error;
using platform::IoKind;
namespace serve = wire::serve;

namespace {

// One result slot between the waiter and the control worker.
struct Slot {
  // Guards result and worker_gone, which the worker sets together before it notifies.
  std::mutex mu;
  std::condition_variable cv;
  // Still empty once worker_gone is set when the worker threw or the request's path was not valid
  // UTF-8; the waiter reports both as a disconnected worker.
  std::optional<qel::Result<ServeResult, IoError>> result;
  bool worker_gone = false;
};

// The worker gives up on a daemon that never answers some time after its caller did,
// so that its thread does not linger for the life of the process.
constexpr std::uint32_t kWorkerIoBoundMs = 60'000;

// The path travels as text: one that is not valid UTF-8 cannot be written unchanged.
bool writable(const ServeRequest& request) {
  // Request kinds without a path member have nothing to check and pass.
  return std::visit(
      [](const auto& r) {
        if constexpr (requires { r.path; }) return proto::text::is_valid_utf8(r.path);
        return true;
      },
      request.v);
}

// Runs on the worker thread and holds the whole exchange: connect, hello, one request, one reply.
// Connection and read or write errors are handed on unchanged so that callers can tell their kinds
// apart; a reply of the wrong kind or with an unreadable payload becomes InvalidData.
qel::Result<ServeResult, IoError> control_worker(const std::string& socket_name, const ServeRequest& request,
                                                 std::stop_token stop) {
  auto conn = ipc::connect_local_socket(socket_name);
  if (!conn) return std::unexpected(conn.error());
  // The end of the process does not wait out the bound.
  std::stop_callback cut(stop, [c = *conn] { c.shutdown_both(); });
  (void)platform::daemonize::set_io_timeout(conn->fd(), kWorkerIoBoundMs);
  // The hello has to be the first thing on the connection, ahead of the request envelope.
  if (auto h = ipc::send_hello(*conn, wire::Role::Brain); !h) return std::unexpected(h.error());
  auto payload = serve::write_serve_request(request);
  if (auto w = ipc::write_envelope(*conn, wire::Envelope::make(std::string(serve::ServeRequest::kind), std::move(payload)));
      !w)
    return std::unexpected(w.error());
  auto in = ipc::read_envelope(*conn);
  // One connection carries one request, so it is shut as soon as the read ends, whether or not the
  // read succeeded.
  conn->shutdown_both();
  if (!in) return std::unexpected(in.error());
  if (!wire::is<serve::ServeResult>(*in))
    return std::unexpected(io_error(IoKind::InvalidData, std::string(kUnexpectedReplyText) + in->kind));
  auto result = serve::read_serve_result(in->payload);
  if (!result) return std::unexpected(io_error(IoKind::InvalidData, result.error().text()));
  return std::move(*result);
}

}  // namespace

// Waits at most the bound for a worker that may outlive this call. The slot is shared, and the
// name and request are copied into the worker, because after a timeout the caller's own objects
// may be gone while the worker still runs. A timeout does not withdraw the request: the daemon may
// yet carry it out, which is why the text calls the outcome unconfirmed.
qel::Result<ServeResult, IoError> serve_request_within(std::string_view socket_name, const ServeRequest& request,
                                                         std::uint64_t bound_secs, std::uint32_t bound_nanos) {
  auto slot = std::make_shared<Slot>();
  auto started = platform::threads::process_crew().start("", [slot, name = std::string(socket_name),
                                                                request](std::stop_token stop) {
    std::optional<qel::Result<ServeResult, IoError>> r;
    try {
      // With an unwritable path nothing is sent at all, and r stays empty.
      if (writable(request)) r = control_worker(name, request, std::move(stop));
    } catch (...) {
      // No result: the waiter reports the worker as gone.
    }
    std::lock_guard g(slot->mu);
    slot->result = std::move(r);
    // Set on every way out of the try block, so the waiter is woken even when there is no result.
    slot->worker_gone = true;
    slot->cv.notify_all();
  });
  if (!started) return std::unexpected(io_error(IoKind::Other, std::string(kDisconnectedText)));
  auto bound = std::chrono::seconds(bound_secs) + std::chrono::nanoseconds(bound_nanos);
  std::unique_lock lk(slot->mu);
  // The predicate covers a worker that finished before the wait began, as well as spurious
  // wake-ups. False means that the bound passed with the worker still busy.
  if (!slot->cv.wait_for(lk, bound, [&] { return slot->worker_gone; }))
    return std::unexpected(io_error(IoKind::TimedOut, std::string(kUnansweredText)));
  if (!slot->result) return std::unexpected(io_error(IoKind::Other, std::string(kDisconnectedText)));
  return std::move(*slot->result);
}

qel::Result<ServeResult, IoError> serve_request(std::string_view socket_name, const ServeRequest& request) {
  return serve_request_within(socket_name, request, 10, 0);
}

// Walks the pages with the last id of each page as the cursor for the next. The list, the seen ids
// and the cursor are made anew for each start, so entries of an abandoned walk never mix with
// those of the next one.
qel::Result<ServeResult, IoError> list_served(std::string_view socket_name) {
  // A moved listing on the first or second walk begins another; on the third the refusal itself
  // goes back to the caller.
  constexpr int kStarts = 3;
  for (int start = 1;; ++start) {
    serve::res::Listed all;
    std::unordered_set<std::string> seen;
    std::optional<std::string> after;
    for (;;) {
      auto r = serve_request(socket_name, ServeRequest{serve::req::List{after}});
      if (!r) return r;
      auto* page = std::get_if<serve::res::Listed>(&r->v);
      if (!page) {
        auto* no = std::get_if<serve::res::Refused>(&r->v);
        // The refusal is recognised by its exact text, so the daemon must send that constant
        // unaltered. The break leaves only the page loop, and the outer loop then starts over.
        if (no && no->error == serve::kListMovedText && start < kStarts) break;
        return r;
      }
      // An empty page that promises more would give no id to continue from, and back() on it would
      // be undefined.
      if (page->more && page->entries.empty())
        return std::unexpected(io_error(IoKind::InvalidData, std::string(kUnexpectedReplyText) + "an empty page"));
      // Has to come before the loop below, which moves the entries, ids included, out of the page.
      if (page->more) after = page->entries.back().id;
      // An entry moved behind the cursor meanwhile is listed where it was first met.
      for (auto& e : page->entries)
        if (seen.insert(e.id).second) all.entries.push_back(std::move(e));
      if (!page->more) return ServeResult{std::move(all)};
    }
  }
}

// Keeps three failures apart: a refusal passes its own text on, a docs status with no port or port
// 0 means no listener, and any other kind of reply means the port was not reported.
qel::Result<std::uint16_t, IoError> docs_port_from_result(const ServeResult& result) {
  if (auto* r = std::get_if<serve::res::Refused>(&result.v)) return std::unexpected(io_error(IoKind::Other, r->error));
  if (auto* d = std::get_if<serve::res::DocsStatus>(&result.v)) {
    if (d->port && *d->port != 0) return *d->port;
    return std::unexpected(io_error(IoKind::Other, std::string(kNoDocsListenerText)));
  }
  return std::unexpected(io_error(IoKind::Other, std::string(kDocsUnreportedText)));
}

qel::Result<std::uint16_t, IoError> query_docs_port(std::string_view socket_name) {
  auto r = serve_request(socket_name, ServeRequest{serve::req::DocsStatus{}});
  if (!r) return std::unexpected(r.error());
  return docs_port_from_result(*r);
}

// A Listed reply is the sign of success; its entries are not looked at, and they are only the
// first page.
qel::Result<void, IoError> request_reconcile(std::string_view socket_name) {
  auto r = serve_request(socket_name, ServeRequest{serve::req::Reconcile{}});
  if (!r) return std::unexpected(r.error());
  if (std::holds_alternative<serve::res::Listed>(r->v)) return {};
  if (auto* f = std::get_if<serve::res::Refused>(&r->v)) return std::unexpected(io_error(IoKind::Other, f->error));
  return std::unexpected(io_error(IoKind::Other, std::string(kUnexpectedReplyText) + "reconcile"));
}

// ---- the executor ----

namespace {

// The registry writer: one per process. A holder that leaves by an exception marks it
// poisoned for the rest of the process's life.
struct Writer {
  std::mutex mu;
  // Atomic so that it can be read before the mutex is taken. Nothing here clears it, so registry
  // requests stay refused until the process ends.
  std::atomic<bool> poisoned{false};
};
Writer& writer() {
  static Writer w;
  return w;
}

// Holds the writer mutex for one turn and notices when the turn ends by an exception. An error
// returned as a value does not poison the writer.
class WriterGuard {
 public:
  explicit WriterGuard(Writer& w) : w_(w), lk_(w.mu), uncaught_(std::uncaught_exceptions()) {}
  ~WriterGuard() {
    // Compares with the count taken at construction, so a guard made while another exception is
    // already unwinding (count 1 then, 1 now) does not poison. This body runs before lk_ is
    // destroyed, so the mark is set before the next holder gets the mutex.
    if (std::uncaught_exceptions() > uncaught_) w_.poisoned.store(true);
  }
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;

 private:
  Writer& w_;
  std::lock_guard<std::mutex> lk_;
  int uncaught_;
};

using Outcome = qel::Result<ServeResult, std::string>;
namespace sv = store::serving;

Outcome fail(const sv::IoError& e) { return std::unexpected(e.text); }

// The registry is read back only within the bound of a state file: a change that would
// pass it first lets go of the names no entry holds, and is refused only when the entries
// themselves fill it, so that the file stays readable (and its entries removable).
qel::Result<void, std::string> save(sv::ServingRegistry& reg, const std::filesystem::path& file,
                                    const std::set<std::string>& held_before, std::uint64_t now_ms) {
  // Three outcomes: an error of the save itself, saved, or not saved because of the bound. The
  // last splits by whether this one entry is too large or the entries together are, since the
  // remedy differs.
  auto s = sv::save_within(reg, file, held_before, now_ms, platform::fs::state_file_limit);
  if (!s) return std::unexpected(s.error().text);
  if (s->saved) return {};
  // The shift turns bytes into whole MiB: 1048576 >> 20 is 1.
  const std::string bound = std::to_string(platform::fs::state_file_limit >> 20) + " MiB";
  if (s->one_entry_passes)
    return std::unexpected("SERVE_REGISTRY_FULL: this entry alone would pass the serving registry's bound of " + bound +
                           " \u2014 nothing was served; serve it under a shorter name (`--as`)");
  return std::unexpected("SERVE_REGISTRY_FULL: the entries served now fill the serving registry's bound of " + bound +
                         " \u2014 nothing was served; remove entries no longer needed (`qel serve rm`), then try "
                         "again");
}

// One read-change-write turn: the registry as read, and the names its entries held then.
struct Turn {
  sv::ServingRegistry reg;
  // Must be filled before the first change to reg, because save hands it on as the state before
  // the turn.
  std::set<std::string> held_before;
  std::filesystem::path file;
  std::uint64_t now_ms = 0;
  qel::Result<void, std::string> save() { return servehost::save(reg, file, held_before, now_ms); }
};

// The answer is given only once the change is on disk; when the save fails the caller gets the
// error and the in-memory change is dropped with the turn.
Outcome save_then(Turn& t, ServeResult answer) {
  if (auto s = t.save(); !s) return std::unexpected(s.error());
  return answer;
}

// Copies the file first, then registers the copy, not the original path. Each failure after the
// snapshot removes that copy, so a refused attachment leaves no file that no entry names.
Outcome attach(const std::filesystem::path& home, Turn& t, const serve::req::Attach& a) {
  auto snap = sv::snapshot_attachment(home, a.path);
  if (!snap) return fail(snap.error());
  auto drop_copy = [&] {
    // A failed removal is ignored, so that the error which led here is the one reported.
    std::error_code ec;
    std::filesystem::remove(snap->first, ec);
  };
  std::string name;
  if (a.as_name) {
    name = *a.as_name;
  } else {
    std::filesystem::path src(a.path);
    // "/tmp/a.txt" gives "a.txt", while a path ending in a slash gives an empty name and is
    // refused. An explicit as_name skips these checks and goes straight to register_attachment.
    name = src.filename().string();
    if (name.empty() || name == "." || name == ".." || !proto::text::is_valid_utf8(name)) {
      drop_copy();
      return std::unexpected(std::string(kAttachNameText));
    }
  }
  auto entry = sv::register_attachment(t.reg, snap->first, name, a.origin, a.ttl_ms, a.audience, t.now_ms);
  if (!entry) {
    drop_copy();
    return fail(entry.error());
  }
  if (auto s = t.save(); !s) {
    drop_copy();
    return std::unexpected(s.error());
  }
  return ServeResult{serve::res::Attached{std::move(*entry), snap->second}};
}

}  // namespace

// Changes reg in memory only; the caller saves it. When it fails halfway some adapters may already
// be registered in reg, so the caller must discard reg and not save it, as registry_request does.
qel::Result<void, std::string> reconcile_adapters(const std::filesystem::path& home, sv::ServingRegistry& reg,
                                                  std::uint64_t now_ms) {
  const auto adapters_dir = home / "adapters";
  const auto active = runtime::registry::load_all_adapters(adapters_dir);
  // Ids are gathered first and removed afterwards, because removing entries while walking
  // reg.entries could invalidate the loop.
  std::vector<std::string> stale;
  for (const auto& e : reg.entries) {
    // Entries that belong to no adapter are left alone.
    if (!e.adapter) continue;
    bool found = false;
    for (const auto& a : active) found = found || a.manifest.adapter.name == *e.adapter;
    if (!found) stale.push_back(e.id);
  }
  for (const auto& id : stale) (void)sv::remove_entry(reg, id);
  for (const auto& a : active) {
    const auto& name = a.manifest.adapter.name;
    // The web root must exist before it is registered, so it is made here when missing.
    auto root = store::perch::ensure_adapter_web_root(adapters_dir, name);
    if (!root) return std::unexpected(root.error().text);
    auto e = sv::register_adapter_web(reg, *root, name, a.manifest.adapter.web_short_path, now_ms);
    if (!e) return std::unexpected(e.error().text);
  }
  return {};
}

std::filesystem::path registry_lock_path(const std::filesystem::path& registry_file) {
  return registry_file.parent_path() / "registry.lock";
}

bool registry_lock_held(const std::filesystem::path& lock) {
  // try_acquire creates a missing file: none there is no holder.
  if (!platform::fs::exists_no_follow(lock)) return false;
  auto l = platform::FileLock::try_acquire(lock, platform::FileLock::Mode::Exclusive);
  // Only WouldBlock counts as held. Failing to open or lock the file for another reason reads as
  // not held, and the answer can be out of date as soon as it is returned.
  return !l && l.error().is(platform::IoKind::WouldBlock);
}

namespace {

// The brain reaps the same file the daemon serves from: the lock file keeps their
// read-change-write turns apart. A lock that cannot be had leaves the turn unguarded
// rather than refusing it.
std::optional<platform::FileLock> registry_file_lock(const std::filesystem::path& file) {
  (void)platform::fs::create_dirs(file.parent_path());
  // Waits for the other holder, unlike the try_acquire above. The directory is made first because
  // the lock file lies beside a registry that may not exist yet.
  auto l = platform::FileLock::acquire(registry_lock_path(file), platform::FileLock::Mode::Exclusive);
  if (!l) return std::nullopt;
  return std::move(*l);
}

Outcome listed(const sv::ServingRegistry& reg, const std::optional<std::string>& after, std::size_t page_bytes) {
  // An error here, such as a cursor that can no longer be placed, becomes a refusal whose text
  // list_served may compare.
  auto page = serve::list_page(reg.entries, after, page_bytes);
  if (!page) return std::unexpected(std::move(page.error()));
  return ServeResult{std::move(*page)};
}

// One whole turn, called with the writer mutex held. Requests change t.reg in memory and only a
// successful save makes the change last, so an early return with an error leaves the file as it
// was.
Outcome registry_request(const std::filesystem::path& home, const ServeRequest& request, std::uint64_t now_ms,
                         std::size_t page_bytes) {
  const auto file = store::perch::serve_registry_path_in(home);
  // Needs a name and this scope: the lock has to cover the read below and the save at the end, or
  // another process's change made in between would be overwritten.
  const auto file_lock = registry_file_lock(file);
  auto loaded = sv::read_registry_at(file);
  if (!loaded) return fail(loaded.error());
  Turn t{std::move(*loaded), {}, file, now_ms};
  // Taken after the registry is moved into the turn and before any request touches it.
  t.held_before = sv::held_names(t.reg);
  sv::ServingRegistry& reg = t.reg;
  return std::visit(
      [&](const auto& r) -> Outcome {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, serve::req::Add>) {
          auto e = sv::register_source(reg, r.path, r.as_name, r.origin, now_ms);
          if (!e) return fail(e.error());
          return save_then(t, ServeResult{serve::res::Entry{std::move(*e)}});
        } else if constexpr (std::is_same_v<T, serve::req::AddScoped>) {
          auto e = sv::register_source(reg, r.path, r.as_name, r.origin, now_ms);
          if (!e) return fail(e.error());
          // Registering and scoping share one save, so the entry never reaches the file without
          // its lifetime and audience.
          auto scoped = sv::update_entry(reg, e->id, r.ttl_ms, r.audience, r.origin);
          if (!scoped) return std::unexpected(std::string(kScopeLostText));
          return save_then(t, ServeResult{serve::res::Entry{std::move(*scoped)}});
        } else if constexpr (std::is_same_v<T, serve::req::Attach>) {
          return attach(home, t, r);
        } else if constexpr (std::is_same_v<T, serve::req::Remove>) {
          auto e = sv::remove_entry(reg, r.name_or_id);
          if (!e) return std::unexpected("SERVE_NOT_FOUND: " + r.name_or_id);
          return save_then(t, ServeResult{serve::res::Removed{std::move(*e)}});
        } else if constexpr (std::is_same_v<T, serve::req::List>) {
          // Changes nothing, so nothing is saved.
          return listed(reg, r.after, page_bytes);
        } else {
          // Its asker reads no entries: the first page is enough of an answer.
          if (auto r = reconcile_adapters(home, reg, now_ms); !r) return std::unexpected(r.error());
          if (auto s = t.save(); !s) return std::unexpected(s.error());
          return listed(reg, std::nullopt, page_bytes);
        }
      },
      request.v);
}

}  // namespace

namespace {
// Null until the daemon's listener hands itself over; requests may read it from several connection
// threads meanwhile.
std::atomic<LanControl> g_lan_control{nullptr};
}  // namespace

void set_lan_control(LanControl control) { g_lan_control.store(control); }

// Docs and LAN requests are answered before the writer is touched, so they neither wait for a
// registry turn nor fail when the writer is poisoned.
qel::Result<ServeResult, std::string> handle_serve_request(const std::filesystem::path& home,
                                                             const ServeRequest& request, std::uint64_t now_ms,
                                                             std::size_t page_bytes) {
  if (std::holds_alternative<serve::req::DocsStatus>(request.v)) {
    std::uint16_t port = docshost::bound_port();
    // Port 0 goes out as an absent port, and the reason is added only when there is one.
    serve::res::DocsStatus status{port ? std::optional<std::uint16_t>(port) : std::nullopt, std::nullopt};
    if (!port)
      if (auto why = docshost::unbound_reason(); !why.empty()) status.unbound = std::move(why);
    return ServeResult{std::move(status)};
  }
  const bool lan = std::holds_alternative<serve::req::LanStatus>(request.v) ||
                   std::holds_alternative<serve::req::LanStop>(request.v) ||
                   std::holds_alternative<serve::req::LanBootstrap>(request.v);
  if (lan)
    if (auto control = g_lan_control.load()) return control(request);
  // No LAN bootstrap listener runs in this process.
  if (std::holds_alternative<serve::req::LanStatus>(request.v) || std::holds_alternative<serve::req::LanStop>(request.v))
    return ServeResult{serve::res::LanStopped{std::string("LAN_BOOTSTRAP_NOT_UP")}};
  if (std::holds_alternative<serve::req::LanBootstrap>(request.v))
    return ServeResult{serve::res::LanRefused{
        "LAN_BOOTSTRAP_REFUSED: the LAN bootstrap listener runs in the daemon, not in this process"}};

  Writer& w = writer();
  // Refuses at once without waiting for the mutex.
  if (w.poisoned.load()) return std::unexpected(std::string(kPoisonedText));
  WriterGuard guard(w);
  // Asked again under the mutex, since the turn waited for may have been the one that poisoned the
  // writer.
  if (w.poisoned.load()) return std::unexpected(std::string(kPoisonedText));
  return registry_request(home, request, now_ms, page_bytes);
}

// Drops expired entries and deletes the snapshot copies of expired attachments. Read and save
// problems are logged and still return success, so the caller sees an error only for a poisoned
// writer.
qel::Result<void, std::string> reap_served_registry(const std::filesystem::path& home, std::uint64_t now_ms) {
  Writer& w = writer();
  if (w.poisoned.load()) return std::unexpected(std::string(kPoisonedText));
  WriterGuard guard(w);
  const auto file = store::perch::serve_registry_path_in(home);
  // With no registry there is nothing to expire, and neither the directory nor the lock file is
  // created for it.
  if (!platform::fs::exists_no_follow(file)) return {};
  const auto file_lock = registry_file_lock(file);
  auto reg = sv::read_registry_at(file);
  if (!reg) {
    proto::oneline::emit("SERVE_REAP_LOAD_FAIL: " + reg.error().text);
    return {};
  }
  const auto held_before = sv::held_names(*reg);
  const auto removed = sv::prune_expired(*reg, now_ms);
  // Avoids rewriting the file when no entry has expired.
  if (removed.empty()) return {};
  // Both sides of the comparison below are normalised as text, so "snap/../x" counts as lying
  // outside "snap". Symbolic links are not resolved.
  const auto snapshots = store::perch::serve_snapshots_dir_in(home).lexically_normal();
  std::uint64_t freed = 0;
  for (const auto& e : removed) {
    // Other kinds point at the user's own files, which must stay; only an attachment has a copy
    // made for serving.
    if (e.kind != proto::ServedKind::Attachment) continue;
    const auto copy = std::filesystem::path(e.path).lexically_normal();
    // Deletes only direct children of the snapshots directory. For any other path the file is left
    // in place, but its entry still leaves the registry.
    if (copy.parent_path() != snapshots) {
      proto::oneline::emit("SERVE_REAP_SKIP_FOREIGN:" + e.id);
      continue;
    }
    std::error_code ec;
    // Measured before the removal, as afterwards there is nothing to measure. A copy whose size
    // cannot be read is still removed but not counted.
    const auto size = std::filesystem::file_size(copy, ec);
    const bool sized = !ec;
    // A copy already gone gives false without an error and passes silently, so a reap whose save
    // failed can be repeated.
    if (std::filesystem::remove(copy, ec)) {
      // Sticks at the largest value instead of wrapping round.
      if (sized) freed = size > UINT64_MAX - freed ? UINT64_MAX : freed + size;
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
      proto::oneline::emit("SERVE_REAP_UNLINK_FAIL:" + e.id + ": " + ec.message());
    }
  }
  if (auto s = save(*reg, file, held_before, now_ms); !s) {
    proto::oneline::emit("SERVE_REAP_SAVE_FAIL: " + s.error());
    return {};
  }
  // Reported only after the save, so the line is not written for entries that are still in the
  // file.
  proto::oneline::emit("SERVE_REAP: reaped " + std::to_string(removed.size()) + " expired entries, freed " +
                       std::to_string(freed) + " bytes");
  return {};
}

wire::Envelope serve_request_frame(const proto::json::JsonValue& payload) {
  return serve_request_frame_paged(payload, serve::kListPageBytes);
}

// The lambda lets each step return its own refusal, and the single return at the end wraps
// whichever result came out.
wire::Envelope serve_request_frame_paged(const proto::json::JsonValue& payload, std::size_t page_bytes) {
  auto answer = [&]() -> ServeResult {
    auto request = serve::read_serve_request(payload);
    if (!request) return serve::refused(request.error().text());
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // A negative count would turn into a huge unsigned time below, and every entry with a lifetime
    // would look expired.
    if (now.count() < 0) return serve::refused("the wall clock reads before the Unix epoch");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    auto home = store::perch::try_home_dir();
    if (!home) return serve::refused(home.error());
    // Keeps exceptions from leaving the connection's handler. One thrown during a registry turn
    // has already passed the writer guard, so this asker gets its text and later registry requests
    // get the poisoned text.
    try {
      auto r = handle_serve_request(*home, *request, static_cast<std::uint64_t>(ms), page_bytes);
      if (!r) return serve::refused(r.error());
      return std::move(*r);
    } catch (const std::exception& e) {
      return serve::refused(std::string("serve request failed: ") + e.what());
    } catch (...) {
      return serve::refused("serve request failed");
    }
  }();
  return wire::Envelope::make(std::string(serve::ServeResult::kind), serve::write_serve_result(answer));
}

}  // namespace qel::client::servehost
