#include "daemon/servehost/lan_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "client/daemon_config.hpp"
#include "client/serve_host.hpp"
#include "client/update/selfupdate.hpp"
#include "crypto/hashing.hpp"
#include "platform/clock.hpp"
#include "platform/decimal.hpp"
#include "platform/fd.hpp"
#include "platform/fs/fs.hpp"
#include "platform/host.hpp"
#include "platform/io_error.hpp"
#include "platform/proc/proc.hpp"
#include "platform/settings.hpp"
#include "platform/threads.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"

namespace qel::daemon::lanhost {

namespace su = client::selfupdate;
namespace uv = client::update_verify;
namespace serve = wire::serve;
using docshost::HttpReply;

namespace {

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kNotFoundText =
    "NOT_FOUND: the qel LAN bootstrap listener serves only /bin/<triple>/qel[.exe], its .release.json sidecar, and "
    "/install — no other resource exists on this port.\n";

std::once_flag g_binder_once;
std::optional<std::string> g_binder;

// The listener and what it serves; dropping it tells the listener to stop.
struct Running {
  std::shared_ptr<const LanListenerState> state;
  std::shared_ptr<docshost::HttpListener> listener;
  Running() = default;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    if (listener) listener->stop();
  }
};

struct Module {
  std::mutex mu;
  bool poisoned = false;
  std::unique_ptr<Running> running;
};
Module& module() {
  static Module m;
  return m;
}

serve::res::LanUp lan_up(const LanListenerState& st, bool already_up) {
  serve::res::LanUp up;
  up.url = st.base_url + "/install";
  if (auto it = st.offer.digests.find(st.offer.host_triple); it != st.offer.digests.end()) up.shas.push_back(*it);
  for (const auto& [triple, sha] : st.offer.digests)
    if (triple != st.offer.host_triple) up.shas.emplace_back(triple, sha);
  up.port = st.port;
  up.already_up = already_up;
  up.binder = st.binder;
  return up;
}

bool triple_piece(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

HttpReply text_reply(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::string(kText);
  return r;
}

HttpReply unavailable(std::string_view triple, std::string_view why) {
  return text_reply(404, "LAN_BOOTSTRAP_TRIPLE_UNAVAILABLE:" + std::string(triple) + ":" + std::string(why) + "\n");
}

const std::string* listed(const LanListenerState& st, std::string_view triple) {
  auto it = st.offer.digests.find(std::string(triple));
  return it == st.offer.digests.end() ? nullptr : &it->second;
}

HttpReply answer_get(const LanRoute& r, const LanListenerState& st, std::string_view base) {
  switch (r.kind) {
    case RouteKind::InstallIndex: return text_reply(200, index_page(st, base));
    case RouteKind::InstallPage:
      if (!listed(st, r.triple)) return unavailable(r.triple, "missing");
      return text_reply(200, install_page(st, r.triple, base));
    case RouteKind::Binary: {
      const std::string* sha = listed(st, r.triple);
      if (!sha) return unavailable(r.triple, "missing");
      auto bytes = su::read_staged_artifact(st.releases_dir, r.triple);
      if (!bytes) return unavailable(r.triple, "missing");
      if (crypto::hashing::sha256_hex(*bytes) != *sha) return unavailable(r.triple, "sha-mismatch");
      HttpReply ok;
      ok.status = 200;
      ok.body = std::move(*bytes);
      ok.content_type = "application/octet-stream";
      return ok;
    }
    case RouteKind::Sidecar: {
      if (!listed(st, r.triple)) return unavailable(r.triple, "missing");
      HttpReply ok;
      ok.status = 200;
      ok.body = st.offer.sidecar;
      ok.content_type = "application/json";
      return ok;
    }
    case RouteKind::NotFound: break;
  }
  return text_reply(404, std::string(kNotFoundText));
}

// The verified release's digests by triple, and its version.
struct Verified {
  std::map<std::string, std::string> digests;
  std::uint64_t version = 0;
  wire::SignedRelease envelope;
};

std::optional<Verified> verify_staged(const std::filesystem::path& releases, const uv::TrustedKeySet& keys) {
  auto staged = su::read_staged_release(releases);
  if (!staged) return std::nullopt;
  Verified v;
  if (auto* set = std::get_if<su::StagedSet>(&*staged)) {
    auto m = uv::verify_signed_update_set(wire::SignedUpdateSet::of(set->release), keys);
    if (!m) return std::nullopt;
    for (const auto& [triple, art] : m->artifacts) v.digests[triple] = proto::text::ascii_lower(art.artifact_sha256);
    v.version = m->version;
    v.envelope = set->release;
    return v;
  }
  const auto& single = std::get<su::StagedSingle>(*staged);
  auto m = uv::verify_single_release(single.release, keys);
  if (!m) return std::nullopt;
  v.digests[su::read_staged_platform(releases).value_or(std::string(kHostTriple))] = proto::text::ascii_lower(m->artifact_sha256);
  v.version = m->version;
  v.envelope = single.release;
  return v;
}

struct Bound {
  std::shared_ptr<docshost::HttpListener> listener;
  std::uint16_t port = 0;
};

}  // namespace

void pin_binder_path() {
  std::call_once(g_binder_once, [] { g_binder = platform::proc::image_path(static_cast<std::uint32_t>(::getpid())); });
}

std::optional<std::string> pinned_binder() {
  pin_binder_path();
  return g_binder;
}

std::uint16_t resolve_port(std::optional<std::uint16_t> configured, std::optional<std::string_view> env) {
  if (env) {
    auto v = platform::parse_u64_decimal(proto::text::trim(*env), platform::LeadingPlus::Allowed);
    if (v && *v > 0 && *v <= 65535) return static_cast<std::uint16_t>(*v);
  }
  if (configured) return *configured;
  return kDefaultPort;
}

std::string file_name(std::string_view triple) {
  return triple.find("windows") != std::string_view::npos ? "qel.exe" : "qel";
}

LanRoute route(std::string_view path) {
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > i) pieces.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  if (!pieces.empty() && pieces[0] == "install") {
    if (pieces.size() == 1) return {RouteKind::InstallIndex, {}};
    if (pieces.size() == 2) return {RouteKind::InstallPage, std::string(pieces[1])};
    return {};
  }
  if (pieces.size() == 3 && pieces[0] == "bin" && triple_piece(pieces[1])) {
    const std::string file = file_name(pieces[1]);
    if (pieces[2] == file) return {RouteKind::Binary, std::string(pieces[1])};
    if (pieces[2] == file + ".release.json") return {RouteKind::Sidecar, std::string(pieces[1])};
  }
  return {};
}

std::string index_page(const LanListenerState& st) { return index_page(st, st.base_url); }

std::string index_page(const LanListenerState& st, std::string_view base) {
  std::string out = "# qel bootstrap — pick YOUR platform's triple (this page never guesses it)\n#\n";
  for (const auto& [triple, _] : st.offer.digests) out += std::string(base) + "/install/" + triple + "\n";
  out += "#\n# Each page carries that triple's sha256 and the install one-liner.\n";
  return out;
}

std::string install_page(const LanListenerState& st, std::string_view triple) {
  return install_page(st, triple, st.base_url);
}

// A new machine trusts no release key of its own accord: the sidecar verifies there only
// once its signing key is put where the install looks.
constexpr std::string_view kTrustTheKey =
    "#\n# The sidecar verifies only where its signing key (its key_id) is trusted: on a machine that does not\n"
    "# trust it yet, add it to identity/release-keys.json in the state home (QEL_HOME) first, or step 2\n"
    "# answers INSTALL_REFUSED:SidecarUntrusted.\n";

std::string install_page(const LanListenerState& st, std::string_view triple, std::string_view base) {
  const std::string t(triple);
  const std::string file = file_name(triple);
  const std::string url = std::string(base) + "/bin/" + t + "/" + file;
  const std::string* digest = listed(st, triple);
  const std::string sha = digest ? *digest : std::string();
  std::string out = "# qel bootstrap — " + t + "\n#\n# 1. download the binary and its provenance sidecar:\n";
  if (triple.find("windows") != std::string_view::npos) {
    out += "Invoke-WebRequest -Uri " + url + " -OutFile .\\" + file + "\n";
    out += "Invoke-WebRequest -Uri " + url + ".release.json -OutFile .\\" + file + ".release.json\n";
    out += kTrustTheKey;
    out += "#\n# 2. install it, refusing anything but these exact bytes:\n";
    out += ".\\" + file + " install --expect-sha256 " + sha + " --release-json .\\" + file + ".release.json\n";
  } else {
    out += "curl -fsSLO " + url + "\n";
    out += "curl -fsSLO " + url + ".release.json\n";
    out += "chmod +x ./" + file + "\n";
    out += kTrustTheKey;
    out += "#\n# 2. install it, refusing anything but these exact bytes:\n";
    out += "./" + file + " install --expect-sha256 " + sha + " --release-json ./" + file + ".release.json\n";
  }
  out += "#\n# The install prints the sha256 of what you downloaded BEFORE it verifies.\n";
  out += "# Compare that line against the serving machine's own start line:\n";
  out += "#   sha256 " + t + " " + sha + "\n";
  out += "# Two machines, one LAN, one human comparing two lines — that is the anchor.\n";
  return out;
}

std::string request_base_url(const LanListenerState& st, std::string_view local_addr) {
  std::string ip(local_addr);
  // An IPv4 peer on a dual-stack socket shows as a mapped IPv6 address.
  if (ip.starts_with("::ffff:") && ip.find('.') != std::string::npos) ip.erase(0, 7);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    if (v4.s_addr == htonl(INADDR_ANY)) return st.base_url;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return st.base_url;
    ip = "[" + ip + "]";
  } else {
    return st.base_url;
  }
  return "http://" + ip + ":" + std::to_string(st.port);
}

HttpReply handle_request(std::string_view method, std::string_view path, const LanListenerState& st,
                         std::string_view local_addr) {
  if (method != "GET" && method != "HEAD") {
    HttpReply r = text_reply(405, "GET only\n");
    r.headers.emplace_back("allow", "GET, HEAD");
    return r;
  }
  HttpReply r = answer_get(route(path.empty() ? std::string_view("/") : path), st, request_base_url(st, local_addr));
  if (method == "HEAD") r.body.clear();
  return r;
}

qel::Result<LanOffer, std::string> check_publishable(const std::string& binder, const std::filesystem::path& releases,
                                                     const uv::TrustedKeySet& keys) {
  auto exe = platform::fs::read_file(binder);
  if (!exe) return std::unexpected(std::string(kUnsignedExe));
  auto verified = verify_staged(releases, keys);
  if (!verified) return std::unexpected(std::string(kUnsignedExe));
  auto host = verified->digests.find(std::string(kHostTriple));
  if (host == verified->digests.end()) return std::unexpected(std::string(kUnsignedExe));
  auto state = su::read_applied_state(releases);
  if (crypto::hashing::sha256_hex(*exe) != host->second) {
    // After a rollback the staged release is the one that failed here, and the signed
    // release of the version running again is no longer kept: nothing can be served.
    if (auto* rb = state ? std::get_if<wire::applied::RolledBack>(&state->v) : nullptr;
        rb && rb->quarantine_version == verified->version)
      return std::unexpected(std::string(kShaMismatch) + ": staged v" + std::to_string(rb->quarantine_version) +
                             " failed its trial here (quarantined); this node runs v" +
                             std::to_string(rb->running_version) + ", whose signed release is no longer staged");
    return std::unexpected(std::string(kShaMismatch));
  }
  auto* applied = state ? std::get_if<wire::applied::Applied>(&state->v) : nullptr;
  if (!applied || applied->version != verified->version) return std::unexpected(std::string(kSetNotApplied));
  LanOffer offer;
  offer.host_triple = std::string(kHostTriple);
  offer.digests = std::move(verified->digests);
  offer.sidecar = verified->envelope.to_pretty_json();
  offer.applied_version = applied->version;
  return offer;
}

std::string base_url(std::uint16_t port) {
  // Never the unspecified address: no other machine can reach it.
  std::string ip;
  // A connected UDP socket names the outward interface; connecting sends nothing.
  if (int raw = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); raw >= 0) {
    platform::Fd fd(raw);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    sockaddr_in doc{};
    doc.sin_family = AF_INET;
    doc.sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.1", &doc.sin_addr);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char buf[INET_ADDRSTRLEN] = {};
    if (::bind(raw, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
        ::connect(raw, reinterpret_cast<sockaddr*>(&doc), sizeof doc) == 0 &&
        ::getsockname(raw, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) && local.sin_addr.s_addr != htonl(INADDR_ANY))
      ip = buf;
  }
  if (ip.empty()) {
    const auto lan = platform::host::lan_ipv4_addresses();
    ip = lan.empty() ? std::string("127.0.0.1") : lan.front();
  }
  return "http://" + ip + ":" + std::to_string(port);
}

qel::Result<serve::res::LanUp, std::string> start(const StartSpec& spec) {
  Module& m = module();
  std::lock_guard lock(m.mu);
  if (m.poisoned) return std::unexpected(std::string(kPoisoned));
  if (m.running) return lan_up(*m.running->state, true);
  try {
    std::optional<std::string> binder = spec.binder ? spec.binder : pinned_binder();
    if (!binder) {
      auto why = platform::last_os_error();
      return std::unexpected(std::string(kUnsignedExe) + " (" + why.text + ")");
    }
    auto releases = spec.home / "releases";
    auto offer = check_publishable(*binder, releases, spec.keys);
    if (!offer) return std::unexpected(offer.error());

    auto loaded = docshost::http_module();
    if (!loaded) return std::unexpected("LAN_BOOTSTRAP_BIND_FAIL: port " + std::to_string(spec.port) + ": " + loaded.error());
    docshost::BindHttp bind = *loaded;

    // Filled after the bind and before the first accept.
    auto state = std::make_shared<LanListenerState>();
    state->binder = *binder;
    state->releases_dir = releases;
    state->offer = std::move(*offer);
    std::shared_ptr<const LanListenerState> shared = state;
    docshost::HttpHandler handler = [shared](const docshost::HttpRequest& req) noexcept {
      const std::string& method = req.method;
      const std::string& path = req.path;
      try {
        return handle_request(method, path, *shared, req.local_addr);
      } catch (...) {
        HttpReply failed;
        failed.status = 500;
        return failed;
      }
    };
    auto report = std::make_shared<std::promise<qel::Result<Bound, platform::IoError>>>();
    auto reported = report->get_future();
    const std::string ip = spec.bind_ip;
    const std::uint16_t port = spec.port;
    // The listener serves the process: its end stops it, as lan_stop does.
    auto started = platform::threads::process_crew().start("qel-lan-bootstrap", [report, handler, bind, ip,
                                                                                  port](std::stop_token stop) {
      int bound = 0;
      errno = 0;
      std::shared_ptr<docshost::HttpListener> l(bind(ip, port, handler, &bound));
      if (!l) {
        int err = errno;
        report->set_value(std::unexpected(err ? platform::from_errno(err)
                                              : platform::io_error(platform::IoKind::Other,
                                                                   "could not bind " + ip + ":" + std::to_string(port))));
        return;
      }
      report->set_value(Bound{l, static_cast<std::uint16_t>(bound)});
      std::stop_callback end(stop, [&l] { l->stop(); });
      l->listen();
    });
    if (!started) return std::unexpected("LAN_BOOTSTRAP_THREAD_FAIL: " + started.error().text);
    qel::Result<Bound, platform::IoError> got = std::unexpected(platform::IoError{});
    try {
      got = reported.get();
    } catch (...) {
      return std::unexpected(std::string("LAN_BOOTSTRAP_BIND_FAIL: listener thread died at bind"));
    }
    if (!got) return std::unexpected("LAN_BOOTSTRAP_BIND_FAIL: port " + std::to_string(spec.port) + ": " + got.error().text);
    state->port = got->port;
    state->base_url = ip == "0.0.0.0" ? base_url(got->port) : "http://" + ip + ":" + std::to_string(got->port);
    auto run = std::make_unique<Running>();
    run->state = shared;
    run->listener = got->listener;
    m.running = std::move(run);
    return lan_up(*shared, false);
  } catch (...) {
    m.poisoned = true;
    throw;
  }
}

qel::Result<serve::res::LanUp, std::string> serve_lan_bootstrap(const std::filesystem::path& home, std::uint16_t port) {
  StartSpec spec;
  spec.home = home;
  spec.port = port;
  spec.keys = uv::load_node_release_keys(0, platform::clock::now_ms());
  return start(spec);
}

qel::Result<bool, std::string> stop() {
  Module& m = module();
  std::unique_ptr<Running> taken;
  {
    std::lock_guard lock(m.mu);
    if (m.poisoned) return std::unexpected(std::string(kPoisoned));
    taken = std::move(m.running);
  }
  // Dropping it fires the stop signal.
  return taken != nullptr;
}

std::optional<serve::res::LanUp> status() {
  Module& m = module();
  std::lock_guard lock(m.mu);
  if (m.poisoned || !m.running) return std::nullopt;
  return lan_up(*m.running->state, true);
}

serve::ServeResult answer(const serve::ServeRequest& request) {
  if (auto* b = std::get_if<serve::req::LanBootstrap>(&request.v)) {
    std::uint16_t port = 0;
    if (b->port)
      port = *b->port;
    else if (!platform::settings::on(platform::settings::Key::TestEphemeralAdvisoryPorts))
      port = resolve_port(client::daemon_config::load().lan_bootstrap_port,
                          platform::settings::raw(platform::settings::Key::LanBootstrapPort));
    auto home = store::perch::try_home_dir();
    if (!home) return serve::ServeResult{serve::res::LanRefused{home.error()}};
    auto up = serve_lan_bootstrap(*home, port);
    if (!up) return serve::ServeResult{serve::res::LanRefused{up.error()}};
    return serve::ServeResult{std::move(*up)};
  }
  if (std::holds_alternative<serve::req::LanStop>(request.v)) {
    auto stopped = stop();
    if (!stopped) return serve::refused(stopped.error());
    if (*stopped) return serve::ServeResult{serve::res::LanStopped{}};
    return serve::ServeResult{serve::res::LanStopped{std::string(kNotUp)}};
  }
  if (auto up = status()) return serve::ServeResult{std::move(*up)};
  return serve::ServeResult{serve::res::LanStopped{std::string(kNotUp)}};
}

void install_serve_control() { client::servehost::set_lan_control(&answer); }

}  // namespace qel::daemon::lanhost
