#include "daemon/servehost/serve_docs.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "client/serve_host.hpp"
#include "client/web/web_proxy.hpp"
#include "client/web/web_router.hpp"
#include "platform/decimal.hpp"
#include "daemon/servehost/http_listener.hpp"
#include "platform/fd.hpp"
#include "platform/local_socket.hpp"
#include "platform/carried_files.hpp"
#include "platform/result.hpp"
#include "platform/settings.hpp"
#include "platform/tcp_peer.hpp"
#include "platform/threads.hpp"
#include "proto/oneline.hpp"

namespace qel::daemon::docshost {

namespace {

namespace ws = client::webserve;
namespace wp = client::webproxy;

bool ci_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A request with more header lines than any browser sends is refused unread.
constexpr std::size_t kMaxHeaders = 100;

HttpReply text_reply(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.content_type = std::string(ws::kTextPlain);
  r.body = std::move(body);
  return r;
}

// Our header list as the listener takes it: content-type and content-length apart.
HttpReply to_reply(int status, ws::Headers headers, std::optional<std::string> body, bool head_only) {
  HttpReply out;
  out.status = status;
  std::optional<std::uint64_t> len;
  for (auto& [k, v] : headers) {
    if (ci_equal(k, "content-type"))
      out.content_type = v;
    else if (ci_equal(k, "content-length")) {
      if (auto n = platform::parse_u64_decimal(v, platform::LeadingPlus::Refused)) len = *n;
    }
    else
      out.headers.emplace_back(std::move(k), std::move(v));
  }
  if (head_only) {
    out.length = len.value_or(body ? body->size() : 0);
  } else if (body) {
    out.body = std::move(*body);
  } else {
    out.length = len;
  }
  return out;
}

// What the listener's requests need: the state, and the owner of their proxy workers.
struct Served {
  DocsState state;
  platform::threads::Crew* owner = nullptr;
};

HttpReply proxied(const Served& served, const ws::ProxyOutcome& p, std::string path, std::optional<std::string> query,
                  std::optional<std::string> range, bool head_only) {
  const DocsState& state = served.state;
  const auto unavailable = [&](const std::string& reason) {
    auto r = ws::text_answer(502, "NODE_UNAVAILABLE: " + p.label + ": " + reason + "\n", head_only);
    return to_reply(r.status, std::move(r.headers), std::move(r.body), head_only);
  };
  if (!state.broker) return unavailable("this listener has no daemon to proxy through");
  auto pipe = std::make_shared<wp::ProxyPipe>();
  wp::FetchTarget target{p.label, p.node};
  wp::FetchRequest request{std::move(path), std::move(query), std::move(range), head_only};
  // The owner's stop lets a worker's sends fail at once; its reads end within their
  // deadline.
  auto started = served.owner->start(
      "qel-web-proxy", [broker = *state.broker, home = state.home, target, request, pipe](std::stop_token stop) {
        std::stop_callback gone(stop, [&pipe] { pipe->receiver_gone(); });
        wp::fetch_from_node(broker, home, target, request, pipe);
      });
  std::optional<wp::ProxyReplyHead> head;
  if (!started)
    head = wp::text_reply(502, "NODE_UNAVAILABLE: " + p.label + ": no proxy worker: " + started.error().text + "\n");
  else
    head = pipe->wait_head();
  if (!head) head = wp::text_reply(502, "NODE_UNAVAILABLE: " + p.label + ": the proxy worker ended before answering\n");
  wp::rewrite_location(*head, p.label);
  if (head->status < 100 || head->status > 999) {
    pipe->receiver_gone();
    return unavailable("the owner's reply head does not build: status " + std::to_string(head->status));
  }
  const bool streamed = !head->body && !head_only;
  HttpReply out = to_reply(head->status, std::move(head->headers), std::move(head->body), head_only);
  if (streamed) {
    // The body ends when the worker closes the channel; a dropped response stops it.
    auto guard = std::shared_ptr<void>(nullptr, [pipe](void*) { pipe->receiver_gone(); });
    out.stream = [pipe, guard](std::string& piece) noexcept {
      try {
        return pipe->next(piece);
      } catch (...) {
        return -1;
      }
    };
  } else {
    pipe->receiver_gone();
  }
  return out;
}

// A file's bytes go out as the client takes them, a piece at a time from the open file:
// a slow reader holds one piece, never the file.
HttpReply file_reply(const ws::FileOutcome& f, bool head_only, std::optional<std::string_view> range) {
  auto opened = ws::open_file_reply(f, head_only, range);
  auto& r = opened.response;
  if (!opened.body) return to_reply(r.status, std::move(r.headers), std::move(r.body), head_only);
  HttpReply out = to_reply(r.status, std::move(r.headers), std::nullopt, head_only);
  std::shared_ptr<ws::FileBody> body(std::move(opened.body));
  // Nothing may unwind into the module's frames.
  out.stream = [body](std::string& piece) noexcept {
    try {
      return body->next(piece);
    } catch (...) {
      return -1;
    }
  };
  return out;
}

HttpReply answer_http(const Served& served, const HttpRequest& req) {
  const DocsState& state = served.state;
  if (req.method != "GET" && req.method != "HEAD") {
    HttpReply res;
    res.status = 405;
    res.headers.emplace_back("allow", "GET, HEAD");
    res.body = "GET only\n";
    return res;
  }
  const bool head_only = req.method == "HEAD";
  if (req.headers.size() > kMaxHeaders) return text_reply(431, "BAD_REQUEST: too many header lines\n");
  auto facts = ws::request_facts(req.target, req.headers);
  std::string path = std::move(facts.path);
  std::optional<std::string> query = std::move(facts.query);
  std::optional<std::string> range = std::move(facts.range);
  auto outcome = ws::route(state.home, state.docs_root, state.node_label, path, query, head_only);
  if (auto* p = std::get_if<ws::ProxyOutcome>(&outcome))
    return proxied(served, *p, std::move(path), std::move(query), std::move(range), head_only);
  const auto range_text = range ? std::optional<std::string_view>(*range) : std::nullopt;
  if (auto* f = std::get_if<ws::FileOutcome>(&outcome)) return file_reply(*f, head_only, range_text);
  auto r = ws::respond(outcome, head_only, range_text);
  return to_reply(r.status, std::move(r.headers), std::move(r.body), head_only);
}

// The answer, as the request's preconditions leave it (the body of one they turn into
// 304 or 412 is dropped unread, a proxied one stopping its worker).
HttpReply serve_http(const Served& served, const HttpRequest& req) {
  HttpReply reply = answer_http(served, req);
  switch (ws::precondition(req.headers, reply.status)) {
    case ws::Precondition::None:
      return reply;
    case ws::Precondition::Failed:
      return text_reply(412, "PRECONDITION_FAILED: If-Match names an entity tag, and this node's web gives none\n");
    case ws::Precondition::NotModified: {
      HttpReply not_modified;
      not_modified.status = 304;
      return not_modified;
    }
  }
  return reply;
}

}  // namespace

namespace {

qel::Result<void*, std::string> module_handle() {
  static std::once_flag once;
  static qel::Result<void*, std::string> loaded = std::unexpected(std::string());
  std::call_once(once, [] {
    auto h = platform::carried::open_module(kHttpModuleFile);
    if (!h)
      loaded = std::unexpected("the HTTP module could not be loaded: " + h.error());
    else
      loaded = *h;
  });
  return loaded;
}

qel::Result<const HttpModule*, std::string> table() {
  auto h = module_handle();
  if (!h) return std::unexpected(h.error());
  auto entry = reinterpret_cast<HttpModuleEntry>(::dlsym(*h, kHttpModuleSymbol));
  const HttpModule* m = entry ? entry() : nullptr;
  if (!m || m->size != sizeof(HttpModule)) return std::unexpected(std::string("the HTTP module has no ") + kHttpModuleSymbol);
  return m;
}

// A listening socket on the loopback address of `family` (AF_INET or AF_INET6).
qel::Result<platform::Fd, platform::IoError> listen_loopback(int family, std::uint16_t port) {
  platform::Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(platform::last_os_error());
  // No SO_REUSEPORT: a port another daemon holds must fail the bind, not be shared.
  int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const auto at = platform::loopback_address(family, port);
  if (::bind(fd.get(), at.get(), at.length) != 0 || ::listen(fd.get(), 5) != 0)
    return std::unexpected(platform::last_os_error());
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// Until a client connects to either socket, or a stop shuts them: false then.
bool wait_for_first_client(const platform::Fd& v4, const platform::Fd& v6, std::stop_token stop) {
  std::stop_callback shut(stop, [&] {
    ::shutdown(v4.get(), SHUT_RDWR);
    if (v6) ::shutdown(v6.get(), SHUT_RDWR);
  });
  pollfd p[2] = {{v4.get(), POLLIN, 0}, {v6.get(), POLLIN, 0}};
  while (::poll(p, v6 ? 2 : 1, -1) < 0 && errno == EINTR) {
  }
  return !stop.stop_requested();
}

constexpr std::string_view kOwnerOnly = "FORBIDDEN: this node's web serves its owner only\n";
// How many different reasons a lookup failed are logged, each once.
constexpr std::size_t kLoggedFailures = 16;

// Who the listener serves: the daemon's own user, the owner of its state home (an
// elevated daemon runs as root for a user), and root. Each other uid, and each reason
// a connection's user could not be learnt, is logged once.
class Owners {
 public:
  explicit Owners(const std::filesystem::path& home) {
    uids_.push_back(::geteuid());
    struct stat st {};
    if (::stat(home.c_str(), &st) == 0) uids_.push_back(st.st_uid);
    uids_.push_back(0);
  }

  PeerAdmission admit(int fd) {
    PeerAdmission a;
    auto uid = platform::tcp_peer_uid(fd);
    if (!uid) {
      a.refusal = std::string(kOwnerOnly.substr(0, kOwnerOnly.size() - 1)) +
                  ", and could not tell which user connected: " + uid.error().text + "\n";
      std::lock_guard lock(mu_);
      if (failures_.size() < kLoggedFailures && failures_.insert(uid.error().text).second)
        proto::oneline::emit("DOCS_PEER_UNKNOWN: the user of a connection to the node's web could not be learnt (" +
                             uid.error().text + "); such connections are refused");
      return a;
    }
    a.client = "uid " + std::to_string(*uid);
    if (std::find(uids_.begin(), uids_.end(), *uid) != uids_.end()) {
      a.admitted = true;
      return a;
    }
    a.refusal = std::string(kOwnerOnly);
    std::lock_guard lock(mu_);
    if (refused_.insert(*uid).second)
      proto::oneline::emit("DOCS_PEER_REFUSED: uid " + std::to_string(*uid) +
                           " is not this node's owner (uid " + std::to_string(uids_.front()) +
                           "); its requests to the node's web get 403");
    return a;
  }

 private:
  std::vector<uid_t> uids_;
  std::mutex mu_;
  std::set<uid_t> refused_;
  std::set<std::string> failures_;
};

// The listener serves its owners, addressed by the names of the node's own URLs.
FrontRules owner_rules(const std::filesystem::path& home) {
  auto owners = std::make_shared<Owners>(home);
  FrontRules rules;
  // Nothing may unwind into the module's frames.
  rules.admit = [owners](int fd) noexcept {
    try {
      return owners->admit(fd);
    } catch (...) {
      PeerAdmission refused;
      refused.refusal = std::string(kOwnerOnly);
      return refused;
    }
  };
  rules.hosts = {"localhost", "127.0.0.1", "[::1]"};
  return rules;
}

// Serves until `stop`, which ends the listener.
void listen_until(HttpListener& l, std::stop_token stop) {
  std::stop_callback end(stop, [&l] { l.stop(); });
  l.listen();
}

}  // namespace

qel::Result<BindHttp, std::string> http_module() {
  QEL_TRY(m, table());
  return m->bind;
}

qel::Result<ServeHttpSocket, std::string> http_socket_entry() {
  QEL_TRY(m, table());
  return m->serve_socket;
}

std::string bind_fail_line(std::uint16_t port, const std::string& why) {
  std::string line = "DOCS_SERVER_BIND_FAIL: port " + std::to_string(port) + ": " + why +
                     " — HTTP serving unavailable this run (daemon continues)";
  // A second daemon on the machine meets the first one's port: say which setting moves it.
  if (port != 0)
    line += "; give each state home its own port with QEL_DOCS_PORT or docs_port in daemon.json";
  return line;
}

std::uint16_t daemon_docs_port() {
  if (platform::settings::on(platform::settings::Key::TestEphemeralAdvisoryPorts)) return 0;
  return client::docshost::configured_docs_port();
}

qel::Result<std::uint16_t, platform::IoError> start_docs_server(DocsState state, std::uint16_t port,
                                                                platform::threads::Crew& owner) {
  auto v4 = listen_loopback(AF_INET, port);
  if (!v4) return std::unexpected(v4.error());
  const std::uint16_t bound = local_port(v4->get());
  auto v6 = listen_loopback(AF_INET6, bound);
  auto shared = std::make_shared<const Served>(Served{std::move(state), &owner});
  // Nothing may unwind into the module's frames (it may carry its own C++ runtime).
  HttpHandler handler = [shared](const HttpRequest& request) noexcept {
    try {
      return serve_http(*shared, request);
    } catch (...) {
      HttpReply failed;
      failed.status = 500;
      return failed;
    }
  };
  const bool broker = shared->state.broker.has_value();
  FrontRules rules = owner_rules(shared->state.home);
  if (broker) client::docshost::publish_bound_port(bound);
  // The HTTP module, and the libraries under it, load when the first client connects:
  // until then an idle daemon holds only the two sockets and this thread.
  struct Sockets {
    platform::Fd v4, v6;
  };
  auto sockets = std::make_shared<Sockets>(Sockets{std::move(*v4), v6 ? std::move(*v6) : platform::Fd()});
  auto started = owner.start(
      "qel-docs-server", [sockets, bound, broker, handler, rules, &owner](std::stop_token stop) {
        auto& [v4, v6] = *sockets;
        try {
          if (!wait_for_first_client(v4, v6, stop)) {
            if (broker) client::docshost::publish_bound_port(0);
            return;
          }
          auto serve = http_socket_entry();
          if (!serve) {
            proto::oneline::emit(bind_fail_line(bound, serve.error()));
            if (broker) client::docshost::publish_bound_port(0);
            return;
          }
          if (v6) {
            if (HttpListener* l6 = (*serve)(v6.get(), handler, rules)) {
              v6.release();
              auto six = owner.start("qel-docs-server", [l6](std::stop_token stop) {
                listen_until(*l6, stop);
                delete l6;
              });
              // As a thread that would not start always has: the listener is given up.
              if (!six) {
                if (broker) client::docshost::publish_bound_port(0);
                return;
              }
            }
          }
          // A served listener lives until its owner stops (the process's: as long as it).
          HttpListener* l4 = (*serve)(v4.get(), handler, rules);
          if (!l4) {
            if (broker) client::docshost::publish_bound_port(0);
            return;
          }
          v4.release();
          listen_until(*l4, stop);
          delete l4;
          if (broker) client::docshost::publish_bound_port(0);
        } catch (...) {
          // The listener is gone and the port is no longer published.
          if (broker) client::docshost::publish_bound_port(0);
        }
      });
  if (!started) {
    if (broker) client::docshost::publish_bound_port(0);
    return std::unexpected(started.error());
  }
  return bound;
}

}  // namespace qel::daemon::docshost
