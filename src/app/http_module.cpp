// The HTTP listener module (libqel_http.so): cpp-httplib behind the one entry the
// daemon's listeners look up, whose table binds, or serves a socket the daemon bound.
// cpp-httplib only answers: the connections are ours. One thread polls them all until a
// whole request is in, and only then does a worker take it, so an idle or slow client
// holds a socket, never a thread. A worker left waiting while a client reads its reply
// slowly no longer counts as one: another thread takes its place.
// The head is checked here before the library sees it, and a head that is not plainly
// HTTP/1.1 is refused and ends its connection, so no two readers of it can disagree.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <expected>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "daemon/servehost/http_listener.hpp"

namespace {

using qel::daemon::docshost::FrontRules;
using qel::daemon::docshost::HttpHandler;
using qel::daemon::docshost::HttpListener;
using qel::daemon::docshost::HttpModule;
using qel::daemon::docshost::HttpRequest;
using qel::daemon::docshost::PeerAdmission;

using FrontClock = std::chrono::steady_clock;

// A connection waiting for a request (its first, or the next after a reply) is closed
// when that request is not all in by then: a deadline for the whole head, not per read.
constexpr auto kRequestWait = std::chrono::seconds(5);
constexpr std::size_t kMaxHead = std::size_t(32) << 10;
// Requests carry no body this server reads: a bounded one is taken in and skipped, a
// larger one refused.
constexpr std::size_t kMaxBody = std::size_t(64) << 10;
// Open connections, waiting or answered, of one client (a uid where the listener knows
// it, else an address) and in all. At a bound a new one displaces the oldest waiting,
// else the oldest whose reply waits on its client's reading: slow readers alone cannot
// fill either bound.
constexpr std::size_t kPerClient = 64;
constexpr std::size_t kInAll = 256;
// Browsers hold several connections, and a proxied request waits on its node while
// others are served.
constexpr std::size_t kWorkers = 8;
// At most one thread for each open connection, besides the workers.
constexpr std::size_t kMostThreads = kWorkers + kInAll;
// A reply that cannot go on for this long is waiting on its client's reading.
constexpr int kClientSlowMs = 50;
constexpr std::size_t kRequestsPerConnection = 100;
// A client whose reply cannot go on is dropped once it has taken nothing for this long.
constexpr int kWriteTimeoutMs = 30000;
// How often a reply that cannot go on looks whether its client took bytes meanwhile.
constexpr int kProgressLookMs = 1000;
constexpr int kBacklog = 128;
constexpr int kAcceptsPerRound = 64;

// Where the request at the front of a connection's bytes ends, as far as it is in.
struct FrontFraming {
  enum class Kind { Partial, Whole, Refused };
  Kind kind = Kind::Partial;
  std::size_t head = 0;  // the head, its blank line included
  std::size_t body = 0;  // bytes after the head that belong to this request
  bool last = false;     // a chunked body is never read, so the connection ends with the reply
  int status = 0;        // Refused: the answer's status and body
  std::string_view why;
  // Whole, absolute form: the target's place in the head, and the origin form the
  // library is given in its place.
  std::size_t target_at = 0;
  std::size_t target_len = 0;
  std::string origin;
};

// The names a request may address, on the listener's own port.
struct HostRule {
  const std::vector<std::string>* hosts = nullptr;  // null or empty: any
  int port = -1;
};

constexpr std::string_view kBadLength = "BAD_REQUEST: Content-Length values conflict or are not a length\n";
constexpr std::string_view kChunkedTwice = "BAD_REQUEST: the chunked transfer coding is applied twice\n";
constexpr std::string_view kUnknownCoding = "NOT_IMPLEMENTED: a transfer coding other than chunked\n";
constexpr std::string_view kHeadTooLarge = "BAD_REQUEST: the request head is larger than 32 KiB\n";
constexpr std::string_view kLineTooLarge = "BAD_REQUEST: a header line is longer than 8 KiB\n";
constexpr std::string_view kBodyTooLarge = "BAD_REQUEST: the request body is larger than 64 KiB\n";
constexpr std::string_view kBareLineEnd = "BAD_REQUEST: a line of the request head does not end in CRLF\n";
constexpr std::string_view kBadRequestLine = "BAD_REQUEST: the request line is not method, target and version\n";
constexpr std::string_view kBadTarget = "BAD_REQUEST: the request target is not a path or an http address\n";
constexpr std::string_view kBadVersion = "HTTP_VERSION_NOT_SUPPORTED: only HTTP/1.1 and HTTP/1.0 are served\n";
constexpr std::string_view kFolded = "BAD_REQUEST: a header line is folded onto the one before\n";
constexpr std::string_view kNoColon = "BAD_REQUEST: a header line has no colon\n";
constexpr std::string_view kSpaceBeforeColon = "BAD_REQUEST: white space between a header name and its colon\n";
constexpr std::string_view kBadName = "BAD_REQUEST: a header name is not a token\n";
constexpr std::string_view kBadValue = "BAD_REQUEST: a header value holds NUL or another control character\n";
constexpr std::string_view kNoHost = "BAD_REQUEST: the request has no Host header\n";
constexpr std::string_view kHostTwice = "BAD_REQUEST: the request has more than one Host header\n";
constexpr std::string_view kBadHost = "BAD_REQUEST: the Host header is not a host\n";
constexpr std::string_view kMisdirected =
    "MISDIRECTED_REQUEST: this node's web answers only to localhost, 127.0.0.1 and [::1]\n";

bool front_ci_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view front_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The length a Content-Length value states; a list of equal lengths is that length.
// None when it is not a length or the list disagrees. Huge values saturate.
std::optional<std::uint64_t> front_length(std::string_view value) {
  constexpr std::uint64_t kHuge = std::uint64_t(1) << 60;
  std::optional<std::uint64_t> out;
  for (;;) {
    const auto comma = value.find(',');
    const auto item = front_trim(value.substr(0, comma));
    if (item.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : item) {
      if (c < '0' || c > '9') return std::nullopt;
      n = std::min<std::uint64_t>(n * 10 + static_cast<std::uint64_t>(c - '0'), kHuge);
    }
    if (out && *out != n) return std::nullopt;
    out = n;
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

FrontFraming front_refused(int status, std::string_view why) {
  FrontFraming f;
  f.kind = FrontFraming::Kind::Refused;
  f.status = status;
  f.why = why;
  return f;
}

// tchar of RFC 9110: the characters of a method or a header name.
bool front_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool front_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), front_token_char); }

// What a Host value (or an authority) may hold: a name or an address, and a port.
bool front_host_syntax(std::string_view s) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("-._~!$&'()*+,;=%:[]").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// `authority` is one of the rule's names, alone or with the listener's port.
bool front_host_allowed(std::string_view authority, const HostRule& rule) {
  if (!rule.hosts || rule.hosts->empty()) return true;
  std::string_view name = authority;
  std::string_view port;
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    name = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (std::stoi(std::string(port)) != rule.port) return false;
  }
  return std::any_of(rule.hosts->begin(), rule.hosts->end(),
                     [&](const std::string& h) { return front_ci_equal(name, h); });
}

// Where the head ends, its blank line included: every line ends in CRLF. Unset while the
// head is not all in; a refusal when a line end is bare or the head too large.
std::expected<std::size_t, FrontFraming> front_head_end(std::string_view in) {
  const std::size_t scan = std::min(in.size(), kMaxHead + 1);
  for (std::size_t i = 0; i < scan; ++i) {
    if (in[i] == '\r') {
      if (i + 1 < in.size() && in[i + 1] != '\n') return std::unexpected(front_refused(400, kBareLineEnd));
    } else if (in[i] == '\n') {
      if (i == 0 || in[i - 1] != '\r') return std::unexpected(front_refused(400, kBareLineEnd));
      if (i >= 3 && in[i - 2] == '\n') {
        if (i + 1 > kMaxHead) return std::unexpected(front_refused(431, kHeadTooLarge));
        return i + 1;
      }
    }
  }
  if (in.size() > kMaxHead) return std::unexpected(front_refused(431, kHeadTooLarge));
  return std::unexpected(FrontFraming{});
}

struct FrontRequestLine {
  std::string_view method;
  std::string_view target;
  std::size_t target_at = 0;
  bool http11 = false;
};

// Method, target and version, one space apart; the version HTTP/1.1 or HTTP/1.0.
std::expected<FrontRequestLine, FrontFraming> front_request_line(std::string_view line) {
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::unexpected(front_refused(400, kBadRequestLine));
  FrontRequestLine out{line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1), sp1 + 1, false};
  const std::string_view version = line.substr(sp2 + 1);
  if (!front_token(out.method) || out.target.empty()) return std::unexpected(front_refused(400, kBadRequestLine));
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9')
    return std::unexpected(front_refused(400, kBadRequestLine));
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::unexpected(front_refused(505, kBadVersion));
  out.http11 = version == "HTTP/1.1";
  for (char c : out.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '#')
      return std::unexpected(front_refused(400, kBadTarget));
  return out;
}

// The target: a path; "*" for OPTIONS; an authority for CONNECT; or an absolute http
// address, whose authority stands for Host and whose path the library is given (set in
// `f`). The absolute form's authority, if the target is one.
std::expected<std::optional<std::string_view>, FrontFraming> front_target(const FrontRequestLine& rl,
                                                                         const HostRule& rule, FrontFraming& f) {
  const std::string_view target = rl.target;
  if (target.front() == '/') return std::nullopt;
  if (target == "*") {
    if (rl.method != "OPTIONS") return std::unexpected(front_refused(400, kBadTarget));
    return std::nullopt;
  }
  const auto scheme_end = target.find("://");
  const bool scheme = scheme_end != std::string_view::npos && scheme_end > 0 &&
                      std::all_of(target.begin(), target.begin() + static_cast<long>(scheme_end), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                               c == '+' || c == '-' || c == '.';
                      });
  if (!scheme) {
    if (rl.method != "CONNECT" || !front_host_syntax(target)) return std::unexpected(front_refused(400, kBadTarget));
    return std::nullopt;
  }
  const std::string_view rest = target.substr(scheme_end + 3);
  const auto path_at = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, path_at);
  if (authority.empty() || authority.find('@') != std::string_view::npos || !front_host_syntax(authority))
    return std::unexpected(front_refused(400, kBadTarget));
  if (rule.hosts && !rule.hosts->empty() && !front_ci_equal(target.substr(0, scheme_end), "http"))
    return std::unexpected(front_refused(421, kMisdirected));
  const std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  f.target_at = rl.target_at;
  f.target_len = target.size();
  f.origin = path.empty() || path.front() == '?' ? "/" + std::string(path) : std::string(path);
  return authority;
}

// What the header lines say of the request's framing and its host.
struct FrontHeaders {
  std::optional<std::uint64_t> length;
  int chunked = 0;
  int hosts = 0;
  std::string_view host;
};

// Counts the chunked codings of a Transfer-Encoding value; any other coding is refused.
std::expected<int, FrontFraming> front_chunked_codings(std::string_view value) {
  int chunked = 0;
  for (;;) {
    const auto comma = value.find(',');
    const auto item = front_trim(value.substr(0, comma));
    const auto coding = front_trim(item.substr(0, item.find(';')));
    if (!item.empty()) {
      if (!front_ci_equal(coding, "chunked")) return std::unexpected(front_refused(501, kUnknownCoding));
      ++chunked;
    }
    if (comma == std::string_view::npos) return chunked;
    value.remove_prefix(comma + 1);
  }
}

// Header lines of a token, a colon at once, and a value free of control characters.
std::expected<FrontHeaders, FrontFraming> front_headers(std::string_view lines) {
  FrontHeaders h;
  while (!lines.empty()) {
    const auto eol = lines.find("\r\n");
    const std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol == std::string_view::npos ? lines.size() : eol + 2);
    // The library takes no longer line, its line end counted, and would refuse it unnamed.
    if (line.size() + 2 > CPPHTTPLIB_HEADER_MAX_LENGTH) return std::unexpected(front_refused(431, kLineTooLarge));
    if (line.empty() || line.front() == ' ' || line.front() == '\t')
      return std::unexpected(front_refused(400, kFolded));
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(front_refused(400, kNoColon));
    const std::string_view name = line.substr(0, colon);
    if (!front_token(name)) {
      const bool spaced = !name.empty() && (name.back() == ' ' || name.back() == '\t');
      return std::unexpected(front_refused(400, spaced ? kSpaceBeforeColon : kBadName));
    }
    std::string_view value = line.substr(colon + 1);
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7F) return std::unexpected(front_refused(400, kBadValue));
    }
    value = front_trim(value);
    if (front_ci_equal(name, "host")) {
      ++h.hosts;
      h.host = value;
    } else if (front_ci_equal(name, "content-length")) {
      auto n = front_length(value);
      if (!n || (h.length && *h.length != *n)) return std::unexpected(front_refused(400, kBadLength));
      h.length = n;
    } else if (front_ci_equal(name, "transfer-encoding")) {
      auto n = front_chunked_codings(value);
      if (!n) return std::unexpected(std::move(n.error()));
      h.chunked += *n;
    }
  }
  return h;
}

// One Host (or none in HTTP/1.0) that `rule` admits; an absolute target names the host
// itself, and Host then does not count.
std::optional<FrontFraming> front_host_refusal(const FrontHeaders& h, bool http11,
                                               std::optional<std::string_view> authority, const HostRule& rule) {
  if (h.hosts > 1) return front_refused(400, kHostTwice);
  if (h.hosts == 0 && http11) return front_refused(400, kNoHost);
  if (h.hosts == 1 && !front_host_syntax(h.host)) return front_refused(400, kBadHost);
  if (authority) {
    if (!front_host_allowed(*authority, rule)) return front_refused(421, kMisdirected);
  } else if (h.hosts == 1 && !front_host_allowed(h.host, rule)) {
    return front_refused(421, kMisdirected);
  }
  return std::nullopt;
}

// The head ends at the first empty line; every line ends in CRLF. A head is refused
// unless it is plainly HTTP/1.x: a request line of three parts, header lines of a token,
// a colon at once, and a value free of control characters, one Host (or none in
// HTTP/1.0) that `rule` admits.
FrontFraming frame_request(std::string_view in, const HostRule& rule) {
  const auto head = front_head_end(in);
  if (!head) return head.error();

  std::string_view lines = in.substr(0, *head - 2);
  const auto first_end = lines.find("\r\n");
  const auto request_line = front_request_line(lines.substr(0, first_end));
  if (!request_line) return request_line.error();
  lines.remove_prefix(first_end + 2);

  FrontFraming f;
  const auto authority = front_target(*request_line, rule, f);
  if (!authority) return authority.error();
  const auto headers = front_headers(lines);
  if (!headers) return headers.error();
  if (headers->chunked > 1) return front_refused(400, kChunkedTwice);
  if (auto refused = front_host_refusal(*headers, request_line->http11, *authority, rule)) return *refused;

  f.head = *head;
  if (headers->chunked) {
    f.last = true;
  } else if (headers->length) {
    if (*headers->length > kMaxBody) return front_refused(413, kBodyTooLarge);
    f.body = static_cast<std::size_t>(*headers->length);
  }
  if (in.size() - *head < f.body) return {};
  f.kind = FrontFraming::Kind::Whole;
  return f;
}

const char* front_reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 413: return "Payload Too Large";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

void front_name(const sockaddr_storage& ss, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// The time now as an HTTP date (IMF-fixdate), for the Date of every reply.
std::string front_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (!::gmtime_r(&now, &tm)) return "Thu, 01 Jan 1970 00:00:00 GMT";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// What the library's handlers learn of the reply a worker is writing: whether our
// handler made it, and whether the connection must end after it.
struct AnswerMarks {
  bool routed = false;
  bool close = false;
};
thread_local AnswerMarks* t_marks = nullptr;

int front_ms_until(FrontClock::time_point when, FrontClock::time_point now) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, INT_MAX));
}

struct FrontConn {
  int fd = -1;
  std::string peer;  // numeric address
  std::string client;  // the key of the per-client bound: a uid the listener learnt, else `peer`
  std::string refusal;  // set: the connection is not admitted; its request gets 403 and this
  int peer_port = -1;
  std::string local;
  int local_port = -1;
  std::string in;               // received and not yet answered
  FrontClock::time_point since;  // when the wait for the current request began
  std::size_t served = 0;
  FrontFraming framing;  // of the request at the front of `in`, once whole
  bool done = false;     // its last reply is out: close it
  std::atomic<bool> slow{false};  // its reply waits on the client's reading
  bool cut = false;  // shut to make room, no longer counted (the gate's)
  bool heard = false;  // read from at least once, or answered (the gate's)
  std::list<FrontConn*>::iterator answering;  // its place among those a worker has (the gate's)
};

int front_poll(pollfd& p, int ms) {
  int r;
  while ((r = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  return r;
}

// The bytes sent on `fd` that the client has not yet taken; -1 when the kernel cannot say.
int front_unsent(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// Waits for room to write. The kernel reports a large send buffer writable only once
// a third of it has drained, which a slow reader can take longer than the bound to do:
// the bound counts from the last bytes the client took, seen as its queue shrinking.
int front_wait_room(pollfd& p) {
  auto taken_at = FrontClock::now();
  int unsent = front_unsent(p.fd);
  for (;;) {
    const int left = front_ms_until(taken_at + std::chrono::milliseconds(kWriteTimeoutMs), FrontClock::now());
    if (left == 0) return 0;
    const int r = front_poll(p, std::min(left, kProgressLookMs));
    if (r != 0) return r;
    const int now_unsent = front_unsent(p.fd);
    if (now_unsent >= 0 && unsent >= 0 && now_unsent < unsent) taken_at = FrontClock::now();
    unsent = now_unsent;
  }
}

// Told when a worker starts and stops waiting on a slow client.
class SlowClients {
 public:
  virtual void waiting(FrontConn& c, bool on) = 0;

 protected:
  ~SlowClients() = default;
};

// One whole request, already read, to the library; replies go to the socket.
class FrontStream final : public httplib::Stream {
 public:
  FrontStream(FrontConn& c, SlowClients& slow) : c_(c), slow_(slow), limit_(c.framing.head + c.framing.body) {}
  using httplib::Stream::write;

  bool is_readable() const override { return pos_ < limit_; }
  bool is_writable() const override {
    pollfd p{c_.fd, POLLOUT, 0};
    int r = front_poll(p, kClientSlowMs);
    if (r == 0) {
      slow_.waiting(c_, true);
      r = front_wait_room(p);
      slow_.waiting(c_, false);
    }
    return r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
  }
  // Past this request's bytes there is nothing: a worker never waits on a client.
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, limit_ - pos_);
    std::memcpy(ptr, c_.in.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !is_writable()) return -1;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.peer;
    port = c_.peer_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.local;
    port = c_.local_port;
  }
  socket_t socket() const override { return c_.fd; }

 private:
  FrontConn& c_;
  SlowClients& slow_;
  std::size_t limit_;
  std::size_t pos_ = 0;
};

class FrontServer final : public httplib::Server {
 public:
  FrontServer() { svr_sock_ = kServing; }
  bool answer(httplib::Stream& strm, bool last, bool& closed) { return process_request(strm, last, closed, nullptr); }
  // The socket bind_to_port made, for our own accept loop.
  int take_socket() { return svr_sock_.exchange(kServing); }
  // The library stops writing a streamed body once its socket is INVALID_SOCKET (its
  // stop); the gate owns the socket, so a mark that is no descriptor stands for it.
  void stopping() { svr_sock_ = INVALID_SOCKET; }

 private:
  static constexpr socket_t kServing = -2;
};

class Listener final : public HttpListener, SlowClients {
 public:
  Listener(HttpHandler handler, FrontRules rules)
      : handler_([inner = std::move(handler)](const HttpRequest& r) {
          if (t_marks) t_marks->routed = true;
          return inner(r);
        }),
        rules_(std::move(rules)) {
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    wake_errno_ = errno;
    // No SO_REUSEPORT: a port another daemon holds must fail the bind, not be shared.
    server_.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // What the replies' Keep-Alive header announces.
    server_.set_keep_alive_max_count(kRequestsPerConnection);
    server_.set_keep_alive_timeout(kRequestWait.count());
    // A reply the library makes itself is about a head it could not take: the
    // connection ends with it.
    server_.set_error_handler(
        httplib::Server::HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
          // The library answers 416 itself, unrouted, for a Range header it cannot read;
          // RFC 9110 has such a header ignored, so the request is our handler's.
          if (t_marks && !t_marks->routed && res.status == 416) {
            res = httplib::Response();
            return route_(req, res);
          }
          if (t_marks && (!t_marks->routed || res.status == 400 || res.status == 431)) {
            t_marks->close = true;
            auto& headers = const_cast<httplib::Request&>(req).headers;
            headers.erase("Connection");
            headers.emplace("Connection", "close");
          }
          return httplib::Server::HandlerResponse::Unhandled;
        }));
    server_.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      if (!res.has_header("Date")) res.set_header("Date", front_date());
      // A 304 has no content; the library gives it a length of 0, which RFC 9110 (section
      // 8.6) forbids unless the whole representation is empty.
      if (res.status == 304) res.headers.erase("Content-Length");
    });
    route_ = [this](const httplib::Request& req, httplib::Response& res) {
      HttpRequest in;
      in.method = req.method;
      in.path = req.path;
      in.target = req.target;
      in.local_addr = req.local_addr;
      for (const auto& [k, v] : req.headers) in.headers.emplace_back(k, v);
      // The handler answers ranges itself; the library must not cut its body again.
      const_cast<httplib::Request&>(req).ranges.clear();
      auto reply = handler_(in);
      res.status = reply.status;
      for (auto& [k, v] : reply.headers) res.set_header(k, v);
      const char* type = reply.content_type.empty() ? "application/octet-stream" : reply.content_type.c_str();
      // A body announced empty is no stream: the library frames it as Content-Length 0.
      if (reply.stream && reply.length && *reply.length == 0) reply.stream = nullptr;
      if (reply.stream && req.method != "HEAD") {
        // One piece of the body at a time, its storage kept for the next: the reply
        // holds what the client has not yet taken of one piece, whatever the body's size.
        struct Body {
          qel::daemon::docshost::BodySource source;
          std::string piece;
        };
        auto body = std::make_shared<Body>(Body{std::move(reply.stream), {}});
        if (reply.length)
          // A body that ends before its length, or runs past it, cuts the connection:
          // the client must not take it for whole, nor its excess for the next reply.
          res.set_content_provider(
              static_cast<std::size_t>(*reply.length), type,
              [body](std::size_t, std::size_t left, httplib::DataSink& sink) {
                for (;;) {
                  const int got = body->source(body->piece);
                  if (got <= 0 || body->piece.size() > left) return false;
                  if (!body->piece.empty()) return sink.write(body->piece.data(), body->piece.size());
                }
              });
        else
          res.set_chunked_content_provider(type, [body](std::size_t, httplib::DataSink& sink) {
            for (;;) {
              const int got = body->source(body->piece);
              if (got < 0) return false;
              if (got == 0) {
                sink.done();
                return true;
              }
              if (!body->piece.empty()) return sink.write(body->piece.data(), body->piece.size());
            }
          });
      } else if (reply.length && req.method == "HEAD") {
        if (*reply.length == 0) {
          if (!reply.content_type.empty()) res.set_header("Content-Type", reply.content_type);
        } else {
          res.set_content_provider(static_cast<std::size_t>(*reply.length), type,
                                   [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        }
      } else if (reply.content_type.empty()) {
        res.body = std::move(reply.body);
      } else {
        res.set_content(reply.body, reply.content_type.c_str());
      }
      return httplib::Server::HandlerResponse::Handled;
    };
    server_.set_pre_routing_handler(route_);
  }
  ~Listener() override {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_ >= 0) ::close(wake_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // 0, or the errno of what the listener could not make.
  int unready() const { return wake_ >= 0 ? 0 : (wake_errno_ ? wake_errno_ : ENOMEM); }
  void adopt(int fd) { listen_fd_ = fd; }
  int bind(const std::string& host, std::uint16_t port) {
    int got = port == 0 ? server_.bind_to_any_port(host) : (server_.bind_to_port(host, port) ? port : -1);
    if (got > 0) listen_fd_ = server_.take_socket();
    return got;
  }
  void listen() override {
    try {
      run();
    } catch (...) {
      // The listener ends; nothing may unwind into the caller's frames.
    }
    finish();
  }
  void stop() override {
    stop_requested_ = true;
    server_.stopping();
    wake();
  }

 private:
  using Waiting = std::list<std::unique_ptr<FrontConn>>;

  void wake() {
    const std::uint64_t one = 1;
    // A full counter already wakes the loop: a failed write loses nothing.
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
  }

  void run() {
    if (stop_requested_ || listen_fd_ < 0) return;
    // Bursts of clients wait in the kernel while the loop takes them in.
    ::listen(listen_fd_, kBacklog);
    const int flags = ::fcntl(listen_fd_, F_GETFL);
    if (flags >= 0) ::fcntl(listen_fd_, F_SETFL, flags | O_NONBLOCK);
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < kWorkers; ++i) spawn_worker();
    }
    std::vector<pollfd> polled;
    std::vector<Waiting::iterator> at;
    while (!stop_requested_) {
      const auto now = FrontClock::now();
      take_back(now);
      while (!waiting_.empty() && waiting_.front()->since + kRequestWait <= now) {
        close_conn(*waiting_.front());
        waiting_.pop_front();
      }
      polled.clear();
      at.clear();
      polled.push_back({wake_, POLLIN, 0});
      // At the bound with none to displace, new clients wait in the backlog.
      const bool accepting = now >= accept_pause_ && (total_ < kInAll || !waiting_.empty() || any_slow());
      if (accepting) polled.push_back({listen_fd_, POLLIN, 0});
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        polled.push_back({(*it)->fd, POLLIN, 0});
        at.push_back(it);
      }
      int timeout = -1;
      if (!waiting_.empty()) timeout = front_ms_until(waiting_.front()->since + kRequestWait, now);
      if (now < accept_pause_) {
        const int pause = front_ms_until(accept_pause_, now);
        timeout = timeout < 0 ? pause : std::min(timeout, pause);
      }
      if (::poll(polled.data(), polled.size(), timeout) < 0) {
        if (errno != EINTR) ::poll(nullptr, 0, 10);
        continue;
      }
      if (polled[0].revents) {
        std::uint64_t n;
        if (::read(wake_, &n, sizeof n) < 0) {
        }
      }
      const std::size_t first = accepting ? 2 : 1;
      for (std::size_t i = 0; i < at.size(); ++i)
        if (polled[first + i].revents) take_in(at[i]);
      if (accepting && polled[1].revents) accept_all(FrontClock::now());
    }
  }

  // Answered connections: closed, or waiting again (at once to a worker when the next
  // request is already in).
  void take_back(FrontClock::time_point now) {
    std::vector<std::unique_ptr<FrontConn>> back;
    std::list<std::thread> retired;
    {
      std::lock_guard lock(mu_);
      back.swap(back_);
      for (auto it : retired_) retired.splice(retired.end(), workers_, it);
      retired_.clear();
    }
    for (auto& t : retired) t.join();
    for (auto& c : back) {
      answering_.erase(c->answering);
      if (c->done || c->cut) {
        close_conn(*c);
        continue;
      }
      c->since = now;
      c->heard = true;
      waiting_.push_back(std::move(c));
      consider(std::prev(waiting_.end()), false);
    }
  }

  void take_in(Waiting::iterator it) {
    FrontConn& c = **it;
    c.heard = true;
    constexpr std::size_t kCap = kMaxHead + kMaxBody + 3;
    char buf[16384];
    bool ended = false;
    while (c.in.size() < kCap) {
      const ssize_t n = ::recv(c.fd, buf, std::min(sizeof buf, kCap - c.in.size()), 0);
      if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      ended = true;
      break;
    }
    consider(it, ended);
  }

  void consider(Waiting::iterator it, bool ended) {
    FrontConn& c = **it;
    c.framing = frame_request(c.in, HostRule{&rules_.hosts, c.local_port});
    // One not admitted is told so once its request is in, whatever the request.
    if (!c.refusal.empty() && c.framing.kind != FrontFraming::Kind::Partial) {
      c.framing.status = 403;
      c.framing.why = c.refusal;
      refuse(c);
      close_conn(c);
      waiting_.erase(it);
      return;
    }
    switch (c.framing.kind) {
      case FrontFraming::Kind::Whole: {
        // The library is given the origin form of an absolute target.
        if (c.framing.target_len > 0) {
          c.in.replace(c.framing.target_at, c.framing.target_len, c.framing.origin);
          c.framing.head = c.framing.head - c.framing.target_len + c.framing.origin.size();
          c.framing.target_len = 0;
        }
        auto taken = std::move(*it);
        waiting_.erase(it);
        answering_.push_back(taken.get());
        taken->answering = std::prev(answering_.end());
        {
          std::lock_guard lock(mu_);
          ready_.push_back(std::move(taken));
        }
        work_cv_.notify_one();
        return;
      }
      case FrontFraming::Kind::Refused:
        refuse(c);
        break;
      case FrontFraming::Kind::Partial:
        if (!ended) return;
        break;
    }
    close_conn(c);
    waiting_.erase(it);
  }

  // A framing the server does not take is answered here and the connection ends.
  void refuse(const FrontConn& c) {
    const std::string out = "HTTP/1.1 " + std::to_string(c.framing.status) + " " + front_reason(c.framing.status) +
                            "\r\nDate: " + front_date() +
                            "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                            std::to_string(c.framing.why.size()) + "\r\nConnection: close\r\n\r\n" +
                            std::string(c.framing.why);
    (void)::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
  }

  void accept_all(FrontClock::time_point now) {
    for (int i = 0; i < kAcceptsPerRound; ++i) {
      auto c = std::make_unique<FrontConn>();
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      c->fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c->fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors or memory: the pending clients wait, the loop does not spin.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          accept_pause_ = now + std::chrono::milliseconds(100);
        return;
      }
      front_name(ss, c->peer, c->peer_port);
      sockaddr_storage mine{};
      socklen_t mine_len = sizeof mine;
      if (::getsockname(c->fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) == 0)
        front_name(mine, c->local, c->local_port);
      c->since = now;
      if (rules_.admit) {
        PeerAdmission a = rules_.admit(c->fd);
        c->client = std::move(a.client);
        if (!a.admitted) c->refusal = a.refusal.empty() ? std::string("FORBIDDEN\n") : std::move(a.refusal);
      }
      if (c->client.empty()) c->client = c->peer;
      admit(std::move(c));
    }
  }

  void admit(std::unique_ptr<FrontConn> c) {
    auto count = [&] {
      auto found = per_client_.find(c->client);
      return found == per_client_.end() ? std::size_t(0) : found->second;
    };
    if ((count() >= kPerClient && !make_room(&c->client)) || (total_ >= kInAll && !make_room(nullptr))) {
      ::close(c->fd);
      return;
    }
    ++per_client_[c->client];
    ++total_;
    waiting_.push_back(std::move(c));
  }

  // Closes the oldest waiting connection that was heard from (of `client`, when given),
  // else shuts the oldest whose reply waits on its client, else closes the oldest just
  // accepted; false when there is none of these.
  bool make_room(const std::string* client) {
    const auto displace = [&](bool heard) {
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if ((*it)->heard != heard || (client && (*it)->client != *client)) continue;
        close_conn(**it);
        waiting_.erase(it);
        return true;
      }
      return false;
    };
    if (displace(true)) return true;
    for (FrontConn* c : answering_) {
      if (c->cut || !c->slow.load() || (client && c->client != *client)) continue;
      // Its worker's wait ends at once; the gate closes it when the worker hands it back.
      ::shutdown(c->fd, SHUT_RDWR);
      uncount(*c);
      c->cut = true;
      return true;
    }
    return displace(false);
  }

  bool any_slow() const {
    return std::any_of(answering_.begin(), answering_.end(), [](const FrontConn* c) { return !c->cut && c->slow.load(); });
  }

  void uncount(const FrontConn& c) {
    if (auto found = per_client_.find(c.client); found != per_client_.end() && --found->second == 0)
      per_client_.erase(found);
    --total_;
  }

  void close_conn(FrontConn& c) {
    if (c.fd < 0) return;
    ::close(c.fd);
    c.fd = -1;
    if (!c.cut) uncount(c);
  }

  // Under mu_. A thread that cannot be made leaves the workers there are.
  void spawn_worker() {
    if (workers_end_ || threads_ >= kMostThreads) return;
    try {
      workers_.emplace_back();
      const auto self = std::prev(workers_.end());
      try {
        *self = std::thread([this, self] { work(self); });
      } catch (...) {
        workers_.erase(self);
        return;
      }
      ++threads_;
    } catch (...) {
    }
  }

  void waiting(FrontConn& c, bool on) override {
    c.slow = on;
    {
      std::lock_guard lock(mu_);
      if (!on) {
        --slow_;
        return;
      }
      ++slow_;
      if (threads_ - slow_ < kWorkers) spawn_worker();
    }
    // The gate may have stopped accepting at its bound: this one can make room now.
    wake();
  }

  void work(std::list<std::thread>::iterator self) {
    bool retire = false;
    try {
      while (!retire) {
        std::unique_ptr<FrontConn> c;
        {
          std::unique_lock lock(mu_);
          work_cv_.wait(lock, [&] { return workers_end_ || !ready_.empty(); });
          if (workers_end_) return;
          c = std::move(ready_.front());
          ready_.pop_front();
        }
        answer(*c);
        {
          std::lock_guard lock(mu_);
          back_.push_back(std::move(c));
          // A thread that took a slow reply's place leaves once that one is free again.
          if (!workers_end_ && threads_ - slow_ > kWorkers) {
            retired_.push_back(self);
            --threads_;
            retire = true;
          }
        }
        wake();
      }
    } catch (...) {
      // This worker ends; the others serve on, and one more when it was needed.
      try {
        std::lock_guard lock(mu_);
        retired_.push_back(self);
        --threads_;
        if (threads_ - slow_ < kWorkers) spawn_worker();
      } catch (...) {
      }
      wake();
    }
  }

  void answer(FrontConn& c) noexcept {
    AnswerMarks marks;
    t_marks = &marks;
    try {
      FrontStream strm(c, *this);
      const bool last = c.framing.last || c.served + 1 >= kRequestsPerConnection;
      bool closed = false;
      const bool ok = server_.answer(strm, last, closed);
      ++c.served;
      c.in.erase(0, c.framing.head + c.framing.body);
      c.done = !ok || closed || last || marks.close;
    } catch (...) {
      c.done = true;
    }
    t_marks = nullptr;
  }

  // Requests in hand finish; the rest are closed with the listening socket.
  void finish() noexcept {
    {
      std::lock_guard lock(mu_);
      workers_end_ = true;
    }
    work_cv_.notify_all();
    std::list<std::thread> all;
    {
      std::lock_guard lock(mu_);
      all.swap(workers_);
      retired_.clear();
    }
    for (auto& t : all)
      if (t.joinable()) t.join();
    for (auto& c : waiting_) ::close(c->fd);
    waiting_.clear();
    for (auto& c : ready_) ::close(c->fd);
    ready_.clear();
    for (auto& c : back_) ::close(c->fd);
    back_.clear();
    answering_.clear();
    per_client_.clear();
    total_ = 0;
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }

  HttpHandler handler_;
  FrontRules rules_;
  httplib::Server::HandlerWithResponse route_;  // a request to our handler
  FrontServer server_;
  int listen_fd_ = -1;
  int wake_ = -1;
  int wake_errno_ = 0;
  std::atomic<bool> stop_requested_{false};

  // The gate's own, touched by its thread only.
  Waiting waiting_;
  std::list<FrontConn*> answering_;  // handed to the workers, not yet back
  std::map<std::string, std::size_t> per_client_;
  std::size_t total_ = 0;
  FrontClock::time_point accept_pause_{};

  std::mutex mu_;
  // Under mu_: every thread, those that have left to be joined, how many there are and
  // how many of them wait on a slow client.
  std::list<std::thread> workers_;
  std::vector<std::list<std::thread>::iterator> retired_;
  std::size_t threads_ = 0;
  std::size_t slow_ = 0;
  std::condition_variable work_cv_;
  std::deque<std::unique_ptr<FrontConn>> ready_;  // whole requests for the workers
  std::vector<std::unique_ptr<FrontConn>> back_;  // answered, for the gate
  bool workers_end_ = false;
};

HttpListener* bind_http(const std::string& host, std::uint16_t port, HttpHandler handler, int* bound) {
  try {
    auto l = std::make_unique<Listener>(std::move(handler), FrontRules{});
    if (int err = l->unready()) {
      errno = err;
      return nullptr;
    }
    errno = 0;
    int got = l->bind(host, port);
    if (got <= 0) return nullptr;
    *bound = got;
    return l.release();
  } catch (...) {
    if (errno == 0) errno = ENOMEM;
    return nullptr;
  }
}

HttpListener* serve_http_socket(int fd, HttpHandler handler, FrontRules rules) {
  try {
    auto l = std::make_unique<Listener>(std::move(handler), std::move(rules));
    if (int err = l->unready()) {
      errno = err;
      return nullptr;
    }
    l->adopt(fd);
    return l.release();
  } catch (...) {
    errno = ENOMEM;
    return nullptr;
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const qel::daemon::docshost::HttpModule* qel_http_module() {
  static constexpr qel::daemon::docshost::HttpModule m = {sizeof(qel::daemon::docshost::HttpModule), bind_http,
                                                          serve_http_socket};
  return &m;
}
