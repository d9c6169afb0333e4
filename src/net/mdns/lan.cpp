#include "net/mdns/lan.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/fd.hpp"
#include "proto/oneline.hpp"
#include "wire/mdns/dns_message.hpp"
#include "wire/mdns/node_records.hpp"

namespace qel::net::mdns {

namespace {

namespace wm = wire::mdns;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kGroup4 = "224.0.0.251";
constexpr const char* kGroup6 = "ff02::fb";
constexpr auto kRefresh = 10s;            // interfaces looked at again
constexpr auto kReannounce = 60s;         // half the records' lifetime
constexpr auto kAnnounceGap = 1s;         // between the first two announcements
constexpr auto kPerNodeGap = 1s;          // one answer, and one query, per node a second
constexpr int kReadsPerWake = 64;

struct Bound {
  bool v6 = false;
  bool unspecified = false;
  bool loopback = false;
  std::string text;
  std::uint16_t port = 0;
};

std::optional<Bound> parse_bound(const std::string& text) {
  Bound b;
  b.text = text;
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    b.v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p <= 0 || p > 65535) return std::nullopt;
  b.port = static_cast<std::uint16_t>(p);
  if (b.v6) {
    in6_addr a{};
    if (::inet_pton(AF_INET6, host.c_str(), &a) != 1) return std::nullopt;
    b.unspecified = IN6_IS_ADDR_UNSPECIFIED(&a);
    b.loopback = IN6_IS_ADDR_LOOPBACK(&a);
  } else {
    in_addr a{};
    if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return std::nullopt;
    std::uint32_t h = ntohl(a.s_addr);
    b.unspecified = h == 0;
    b.loopback = (h >> 24) == 127;
  }
  return b;
}

std::string addr_text(const sockaddr* sa, std::uint16_t port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(port);
}

// The addresses others reach `bound` at.
std::vector<std::string> reachable_at(const std::vector<Bound>& bound) {
  std::vector<std::string> out;
  auto keep = [&](std::string a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  };
  bool any4 = false, any6 = false;
  std::uint16_t port4 = 0, port6 = 0;
  for (const auto& b : bound) {
    if (b.loopback) continue;
    if (!b.unspecified) {
      keep(b.text);
    } else if (b.v6) {
      any6 = true;
      port6 = b.port;
    } else {
      any4 = true;
      port4 = b.port;
    }
  }
  if (!any4 && !any6) return out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (i->ifa_addr->sa_family == AF_INET && any4) {
      auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
      keep(addr_text(i->ifa_addr, port4));
    } else if (i->ifa_addr->sa_family == AF_INET6 && any6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      // A link-local address needs an interface to be dialled with.
      if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr) ||
          IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
        continue;
      keep(addr_text(i->ifa_addr, port6));
    }
  }
  ::freeifaddrs(list);
  return out;
}

struct Ad {
  std::uint64_t serial = 0;
  NodeId id{};
  std::vector<Bound> bound;
  int announced = 0;
  Clock::time_point next{};
};

// The process's one cache: connections note what they proved in it whether or not the
// responder ever starts.
Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

class Lan {
 public:
  // Never destroyed: endpoints may let their adverts go while the process exits.
  static Lan& get() {
    static Lan* lan = new Lan();
    return *lan;
  }

  bool ready() const { return ready_; }

  std::uint64_t add(const NodeId& id, std::vector<Bound> bound) {
    std::uint64_t serial = 0;
    {
      std::lock_guard g(mu_);
      serial = ++serial_;
      ads_.push_back(Ad{serial, id, std::move(bound), 0, Clock::now()});
    }
    poke();
    return serial;
  }

  void remove(std::uint64_t serial) {
    std::optional<Ad> gone;
    {
      std::lock_guard g(mu_);
      auto it = std::find_if(ads_.begin(), ads_.end(), [&](const Ad& a) { return a.serial == serial; });
      if (it == ads_.end()) return;
      gone = std::move(*it);
      ads_.erase(it);
    }
    if (gone->announced > 0) send(wm::advert(gone->id, reachable_at(gone->bound), 0));
  }

  std::vector<std::string> lookup(const NodeId& id) {
    std::unique_lock lk(mu_);
    if (auto hit = fresh(id)) return *hit;
    if (!ready_) return {};
    auto now = Clock::now();
    // Its answer, or its next announcement, is taken whoever else its sender runs.
    cache().want(id, now);
    auto [it, added] = asked_at_.try_emplace(id, now);
    if (!added && now - it->second < kPerNodeGap) return {};
    it->second = now;
    if (asked_at_.size() > kMaxCache) std::erase_if(asked_at_, [&](const auto& kv) { return now - kv.second >= kPerNodeGap; });
    lk.unlock();
    send(wm::query_for(id));
    lk.lock();
    cv_.wait_for(lk, kLookupWait, [&] { return fresh(id).has_value(); });
    return fresh(id).value_or(std::vector<std::string>{});
  }

 private:
  Lan() {
    s4_ = open4();
    s6_ = open6();
    wake_ = platform::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if ((!s4_ && !s6_) || !wake_) {
      proto::oneline::emit("NET_LAN_DISCOVERY_OFF: no multicast DNS socket on UDP port 5353 (" + why_ + ")");
      return;
    }
    refresh_interfaces();
    ready_ = true;
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }

  platform::Fd open4() {
    platform::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return note_failure("socket");
    int one = 1, ttl = 255, zero = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return note_failure("bind 0.0.0.0:5353");
    ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one);
    ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    ::setsockopt(fd.get(), IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
    return fd;
  }

  platform::Fd open6() {
    platform::Fd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return note_failure("socket6");
    int one = 1, hops = 255;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(kPort);
    a.sin6_addr = in6addr_any;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return note_failure("bind [::]:5353");
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one);
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &one, sizeof one);
    return fd;
  }

  platform::Fd note_failure(const char* what) {
    if (!why_.empty()) why_ += "; ";
    why_ += std::string(what) + ": " + std::strerror(errno);
    return platform::Fd();
  }

  void poke() {
    if (!wake_) return;
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  // Joins the group on every interface with multicast; kept for sending on.
  void refresh_interfaces() {
    std::vector<unsigned> v4, v6;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
      for (auto* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
        unsigned index = ::if_nametoindex(i->ifa_name);
        if (index == 0) continue;
        auto& into = i->ifa_addr->sa_family == AF_INET ? v4 : v6;
        if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
        if (std::find(into.begin(), into.end(), index) == into.end()) into.push_back(index);
      }
      ::freeifaddrs(list);
    }
    std::vector<unsigned> joined4, joined6;
    if (s4_) {
      for (auto index : v4) {
        ip_mreqn m{};
        ::inet_pton(AF_INET, kGroup4, &m.imr_multiaddr);
        m.imr_ifindex = static_cast<int>(index);
        if (::setsockopt(s4_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 || errno == EADDRINUSE)
          joined4.push_back(index);
      }
    }
    if (s6_) {
      for (auto index : v6) {
        ipv6_mreq m{};
        ::inet_pton(AF_INET6, kGroup6, &m.ipv6mr_multiaddr);
        m.ipv6mr_interface = index;
        if (::setsockopt(s6_.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) == 0 || errno == EADDRINUSE)
          joined6.push_back(index);
      }
    }
    std::lock_guard g(send_mu_);
    ifs4_ = std::move(joined4);
    ifs6_ = std::move(joined6);
  }

  // Multicast on every joined interface of both families.
  void send(const wm::Message& m) {
    auto bytes = wm::encode(m);
    if (!bytes) return;
    std::lock_guard g(send_mu_);
    for (auto index : ifs4_) {
      ip_mreqn via{};
      via.imr_ifindex = static_cast<int>(index);
      if (::setsockopt(s4_.get(), IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) continue;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kPort);
      ::inet_pton(AF_INET, kGroup4, &to.sin_addr);
      (void)::sendto(s4_.get(), bytes->data(), bytes->size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    for (auto index : ifs6_) {
      if (::setsockopt(s6_.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0) continue;
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(kPort);
      to.sin6_scope_id = index;
      ::inet_pton(AF_INET6, kGroup6, &to.sin6_addr);
      (void)::sendto(s6_.get(), bytes->data(), bytes->size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  std::optional<std::vector<std::string>> fresh(const NodeId& id) { return cache().find(id, Clock::now()); }

  bool ours(const NodeId& id) const {
    return std::any_of(ads_.begin(), ads_.end(), [&](const Ad& a) { return a.id == id; });
  }

  // Whether one more answer for `id` may go now.
  bool may_answer(const NodeId& id, Clock::time_point now) {
    if (now - window_ >= 1s) {
      window_ = now;
      answers_ = 0;
    }
    if (answers_ >= kAnswersPerSecond) return false;
    auto it = answered_at_.find(id);
    return it == answered_at_.end() || now - it->second >= kPerNodeGap;
  }
  void answered(const NodeId& id, Clock::time_point now) {
    answered_at_[id] = now;
    ++answers_;
  }

  // One packet from the link. A query (a PTR question on "_qel._udp.local", or a
  // question naming an instance) is answered for each endpoint of this process it asks
  // for, with that endpoint's PTR and TXT ("v=1" and up to kMaxAddrsPerNode "addr="
  // socket addresses, TTL kRecordTtl); nothing for an endpoint with no address to give,
  // nor for one whose records the query already holds as known answers. Other
  // questions get nothing. At most one answer per node a second and kAnswersPerSecond
  // in all; the rest are dropped, not queued.
  // A response feeds the cache (this process's own ids left out) and wakes lookups,
  // when it was sent from UDP port 5353: RFC 6762 section 6 has every other response
  // ignored, multicast or unicast (this process sends its queries from 5353 only, so
  // no legacy unicast reply is its own). What does not decode, and a message whose
  // OPCODE or RCODE is not zero, is dropped without a word; nothing is sent back for it.
  void on_packet(std::span<const std::uint8_t> bytes, const std::string& source, std::uint16_t source_port,
                 std::vector<wm::Message>& out) {
    auto m = wm::decode(bytes);
    if (!m || !m->is_standard()) return;
    if (m->is_response() && source_port != kPort) return;
    auto now = Clock::now();
    std::lock_guard g(mu_);
    if (m->is_response()) {
      auto seen = wm::sightings(*m);
      std::erase_if(seen, [&](const wm::Sighting& s) { return ours(s.id); });
      cache().take(seen, source, now);
      cv_.notify_all();
      return;
    }
    auto asked = wm::asked(*m);
    for (const auto& ad : ads_) {
      bool wanted = asked.browse || std::find(asked.ids.begin(), asked.ids.end(), ad.id) != asked.ids.end();
      if (!wanted || !may_answer(ad.id, now)) continue;
      // An answer the query already holds is not one: it spends nothing of the bound.
      auto addrs = reachable_at(ad.bound);
      auto owed = wm::answer(*m, ad.id, addrs);
      if (owed || addrs.empty()) answered(ad.id, now);
      if (owed) out.push_back(std::move(*owed));
    }
    if (answered_at_.size() > kMaxCache) std::erase_if(answered_at_, [&](const auto& kv) { return now - kv.second >= kPerNodeGap; });
  }

  // The sender's address without its port: one host, whichever port it sends from.
  static std::string source_of(const sockaddr_storage& from) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (from.ss_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, buf, sizeof buf);
    else if (from.ss_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr, buf, sizeof buf);
    return buf;
  }
  // The UDP port it sent from.
  static std::uint16_t source_port_of(const sockaddr_storage& from) {
    if (from.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&from)->sin_port);
    if (from.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&from)->sin6_port);
    return 0;
  }

  // Reads what is waiting on `fd`, at most kReadsPerWake packets a wake; only what was
  // sent on the link itself (hop limit 255) counts. A packet over kMaxMessage bytes is
  // skipped; a read error (nothing waiting included) ends the pass until the next wake.
  void drain(int fd, std::vector<wm::Message>& out) {
    std::vector<std::uint8_t> buf(wm::kMaxMessage + 1);
    for (int n = 0; n < kReadsPerWake; ++n) {
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[128];
      sockaddr_storage from{};
      msghdr h{};
      h.msg_name = &from;
      h.msg_namelen = sizeof from;
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      h.msg_control = control;
      h.msg_controllen = sizeof control;
      ssize_t got = ::recvmsg(fd, &h, MSG_DONTWAIT);
      if (got < 0) return;
      if ((h.msg_flags & MSG_TRUNC) || static_cast<std::size_t>(got) > wm::kMaxMessage) continue;
      bool on_link = true;
      for (auto* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
            (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)) {
          int hops = 0;
          std::memcpy(&hops, CMSG_DATA(c), sizeof hops);
          on_link = hops == 255;
        }
      }
      if (on_link)
        on_packet(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(got)), source_of(from),
                  source_port_of(from), out);
    }
  }

  // The responder: one thread for the process, until `st` stops it. It sleeps on both
  // sockets and the wake-up until the next announcement is due (at most a minute),
  // answers queries (on_packet), announces each held endpoint twice a second apart and
  // then every kReannounce, and joins the group again on every interface every
  // kRefresh. Send failures are ignored: multicast is best effort, the next
  // announcement or query tries again. It never ends on its own.
  void run(std::stop_token st) {
    auto refresh_at = Clock::now() + kRefresh;
    while (!st.stop_requested()) {
      auto now = Clock::now();
      auto wake_at = refresh_at;
      {
        std::lock_guard g(mu_);
        for (const auto& a : ads_) wake_at = std::min(wake_at, a.next);
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - now).count();
      pollfd fds[3] = {{s4_.get(), POLLIN, 0}, {s6_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      ::poll(fds, 3, static_cast<int>(std::clamp<long long>(ms, 0, 60000)));
      std::vector<wm::Message> out;
      if (fds[2].revents & POLLIN) {
        std::uint64_t v = 0;
        (void)!::read(wake_.get(), &v, sizeof v);
      }
      if (s4_ && (fds[0].revents & POLLIN)) drain(s4_.get(), out);
      if (s6_ && (fds[1].revents & POLLIN)) drain(s6_.get(), out);
      now = Clock::now();
      if (now >= refresh_at) {
        refresh_interfaces();
        refresh_at = now + kRefresh;
      }
      {
        std::lock_guard g(mu_);
        for (auto& a : ads_) {
          if (now < a.next) continue;
          auto addrs = reachable_at(a.bound);
          if (!addrs.empty()) {
            out.push_back(wm::advert(a.id, addrs, wm::kRecordTtl));
            ++a.announced;
          }
          a.next = now + (a.announced < 2 ? kAnnounceGap : kReannounce);
        }
      }
      for (const auto& m : out) send(m);
    }
  }

  std::mutex mu_;  // taken before send_mu_, never under it
  std::condition_variable cv_;
  bool ready_ = false;
  std::string why_;
  platform::Fd s4_, s6_, wake_;
  std::uint64_t serial_ = 0;
  std::vector<Ad> ads_;
  std::map<NodeId, Clock::time_point> asked_at_;
  std::map<NodeId, Clock::time_point> answered_at_;
  Clock::time_point window_{};
  int answers_ = 0;
  std::mutex send_mu_;
  std::vector<unsigned> ifs4_, ifs6_;
  std::jthread thread_;
};

class Held final : public Advert {
 public:
  explicit Held(std::uint64_t serial) : serial_(serial) {}
  ~Held() override { Lan::get().remove(serial_); }

 private:
  std::uint64_t serial_;
};

}  // namespace

std::unique_ptr<Advert> advertise(const NodeId& id, const std::vector<std::string>& bound) {
  std::vector<Bound> parsed;
  for (const auto& text : bound)
    if (auto b = parse_bound(text); b && !b->loopback) parsed.push_back(*b);
  if (parsed.empty()) return nullptr;
  auto& lan = Lan::get();
  if (!lan.ready()) return nullptr;
  return std::make_unique<Held>(lan.add(id, std::move(parsed)));
}

std::vector<std::string> lookup(const NodeId& id) {
  auto& lan = Lan::get();
  if (!lan.ready()) return {};
  return lan.lookup(id);
}

void note_proven(const NodeId& id, const std::string& addr) { cache().note_proven(id, addr); }

void set_members(std::function<bool(const NodeId&)> is_member) { cache().set_members(std::move(is_member)); }

}  // namespace qel::net::mdns
