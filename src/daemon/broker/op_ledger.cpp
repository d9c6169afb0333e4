#include "daemon/broker/op_ledger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

#include "daemon/broker/broker.hpp"
#include "platform/decimal.hpp"
#include "platform/fs/fs.hpp"
#include "platform/result.hpp"

namespace qel::daemon {

using platform::IoError;

namespace minter {

std::string_view label(Minter m) {
  switch (m) {
    case Minter::Legacy: return "legacy";
    case Minter::Cli: return "cli";
    case Minter::Pump: return "pump";
    case Minter::Rc: return "rc";
    case Minter::Shell: return "shell";
    case Minter::Wake: return "wake";
  }
  return "legacy";
}

std::optional<Minter> from_label(std::string_view text) {
  for (Minter m : {Minter::Legacy, Minter::Cli, Minter::Pump, Minter::Rc, Minter::Shell, Minter::Wake})
    if (label(m) == text) return m;
  return std::nullopt;
}

}  // namespace minter

std::size_t OpKeyHash::operator()(const OpKey& k) const noexcept {
  // A per-process random seed, so no ordering or distribution is relied upon.
  static const std::size_t seed = [] {
    std::random_device rd;
    return (static_cast<std::size_t>(rd()) << 32) ^ rd();
  }();
  std::size_t h = seed;
  auto mix = [&](std::uint64_t v) {
    h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  };
  mix(k.scope);
  mix(static_cast<std::uint64_t>(k.minter));
  mix(k.op_id);
  return h;
}

std::string_view origin_label(Origin o) {
  switch (o) {
    case Origin::None: return "";
    case Origin::Spool: return "spool";
    case Origin::Registry: return "registry";
    case Origin::NetDial: return "net-dial";
    case Origin::NetSend: return "net-send";
  }
  return "";
}

namespace oplog {

namespace {

std::optional<std::uint64_t> number(std::string_view t) {
  if (auto n = platform::parse_u64_decimal(t)) return *n;
  return std::nullopt;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !is_space(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The key of a PENDING or DONE line, and whether it is DONE.
std::optional<std::pair<OpKey, bool>> parse_record(std::string_view line) {
  auto t = tokens(line);
  if (t.empty()) return std::nullopt;
  bool done;
  if (t[0] == "DONE")
    done = true;
  else if (t[0] == "PENDING")
    done = false;
  else
    return std::nullopt;
  if (t.size() < 3) return std::nullopt;
  auto scope = number(t[1]);
  if (!scope) return std::nullopt;
  OpKey k;
  k.scope = *scope;
  if (auto id = number(t[2])) {
    k.minter = Minter::Legacy;
    k.op_id = *id;
    return std::make_pair(k, done);
  }
  auto m = minter::from_label(t[2]);
  if (!m || t.size() < 4) return std::nullopt;
  auto id = number(t[3]);
  if (!id) return std::nullopt;
  k.minter = *m;
  k.op_id = *id;
  return std::make_pair(k, done);
}

}  // namespace

std::optional<OpKey> parse_done(std::string_view line) {
  auto r = parse_record(line);
  if (!r || !r->second) return std::nullopt;
  return r->first;
}

qel::Result<AppliedSet, IoError> load(const std::filesystem::path& path) {
  AppliedSet set;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return set;
    return std::unexpected(platform::last_os_error());
  }
  platform::Fd f(fd);
  std::string pending;
  char buf[8192];
  auto take_line = [&](std::string_view line) {
    if (auto k = parse_done(line)) set.insert(*k);
  };
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::last_os_error());
    }
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      auto nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      take_line(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) take_line(pending);
  return set;
}

}  // namespace oplog

qel::Result<std::shared_ptr<OpLedger>, IoError> OpLedger::open(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  if (!parent.empty()) {
    if (auto r = platform::fs::create_dirs(parent); !r) return std::unexpected(r.error());
  }
  auto set = oplog::load(path);
  if (!set) return std::unexpected(set.error());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(platform::last_os_error());
  std::shared_ptr<OpLedger> l(new OpLedger());
  l->path_ = path;
  l->applied_ = std::move(*set);
  l->file_ = platform::Fd(fd);
  return l;
}

qel::Result<void, IoError> OpLedger::append_line(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(file_.get(), line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::last_os_error());
    }
    if (n == 0) return std::unexpected(platform::io_error(platform::IoKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  // Flushed to the device: the record must outlive a crash of the daemon.
  while (::fdatasync(file_.get()) != 0) {
    if (errno != EINTR) return std::unexpected(platform::last_os_error());
  }
  return {};
}

qel::Result<bool, IoError> OpLedger::apply_once(const OpKey& key, Origin origin, const Action& action) {
  auto key_text = std::to_string(key.scope) + " " + std::string(minter::label(key.minter)) + " " +
                  std::to_string(key.op_id);
  {
    std::lock_guard g(mu_);
    if (applied_.contains(key)) return false;
    if (origin != Origin::None) {
      if (auto r = append_line("PENDING " + key_text + " " + std::string(origin_label(origin)) + "\n"); !r)
        return std::unexpected(r.error());
    }
  }
  if (auto r = action(); !r) return std::unexpected(r.error());
  std::lock_guard g(mu_);
  if (origin != Origin::None) {
    if (auto r = append_line("DONE " + key_text + "\n"); !r) return std::unexpected(r.error());
  }
  applied_.insert(key);
  return true;
}

bool OpLedger::is_applied(const OpKey& key) const {
  std::lock_guard g(mu_);
  return applied_.contains(key);
}

namespace broker {

namespace {
struct LedgerSlot : BrokerComponent {
  std::mutex mu;
  std::shared_ptr<OpLedger> ledger;
};
}  // namespace

qel::Result<void, IoError> install_op_ledger(Broker& b, const std::filesystem::path& path) {
  auto l = OpLedger::open(path);
  if (!l) return std::unexpected(l.error());
  auto& slot = b.component<LedgerSlot>();
  std::lock_guard g(slot.mu);
  slot.ledger = std::move(*l);
  return {};
}

std::shared_ptr<OpLedger> op_ledger(Broker& b) {
  auto& slot = b.component<LedgerSlot>();
  std::lock_guard g(slot.mu);
  return slot.ledger;
}

}  // namespace broker
}  // namespace qel::daemon
