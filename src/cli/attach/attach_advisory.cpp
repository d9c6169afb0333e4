#include "cli/attach/attach_advisory.hpp"

#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

#include "cli/core/display_rows.hpp"
#include "cli/core/output.hpp"
#include "platform/clipboard.hpp"
#include "platform/fs/fs.hpp"
#include "platform/proc/process.hpp"
#include "platform/threads.hpp"
#include "platform/utf8.hpp"
#include "proto/version.hpp"

namespace qel::cli::rc {

namespace {

constexpr std::string_view kClientVersion = proto::program_version;
// The attach client names its real platform, so the daemon's policies for other
// platforms never apply to it.
constexpr std::string_view kClientPlatform = "linux";

std::optional<std::filesystem::file_time_type> mtime_of(const std::optional<std::filesystem::path>& p) {
  if (!p) return std::nullopt;
  std::error_code ec;
  auto t = std::filesystem::last_write_time(*p, ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace

AttachClientIdentity client_identity() { return {std::string(kClientVersion), std::string(kClientPlatform)}; }

std::optional<std::filesystem::path> current_exe() {
  auto p = platform::current_exe();
  if (!p) return std::nullopt;
  return std::move(*p);
}

ClientAdvisoryState ClientAdvisoryState::make(AttachIntent intent) {
  ClientAdvisoryState st;
  st.identity = client_identity();
  st.intent = intent;
  st.exe = current_exe();
  return st;
}

void ClientAdvisoryState::take_policies(std::vector<AttachClientPolicy> p) {
  policies = std::move(p);
  reevaluate = true;
  next_check = std::chrono::steady_clock::now();
}

std::optional<std::string> read_version_output(int exit_code, std::string_view out) {
  if (exit_code != 0) return std::nullopt;
  std::istringstream in{std::string(out)};
  std::string a, b, c;
  if (!(in >> a >> b) || (in >> c)) return std::nullopt;
  if (a != "qel" || !wire::version::parse_triple(b)) return std::nullopt;
  return b;
}

std::optional<std::string> check_client_version(const std::filesystem::path& exe) {
  using namespace std::chrono_literals;
  if (!platform::utf8::is_valid_utf8(exe.string())) return std::nullopt;
  auto r = platform::run_captured({exe.string(), "--version"}, 2000ms, 64 * 1024);
  if (!r) return std::nullopt;
  return read_version_output(r->exit_code, r->out);
}

std::string advisory_text(const AttachClientIdentity& id, const std::vector<AttachClientPolicy>& applicable,
                          const std::optional<std::string>& installed) {
  bool sufficient = false;
  if (installed) {
    if (auto have = wire::version::parse_triple(*installed)) {
      sufficient = true;
      for (const auto& p : applicable) {
        auto need = wire::version::parse_triple(p.minimum_version);
        if (!need || *have < *need) sufficient = false;
      }
    }
  }
  std::string reasons;
  for (const auto& line : policy_fix_lines(applicable)) {
    if (!reasons.empty()) reasons += "; ";
    reasons += line;
  }
  std::string advice = sufficient ? "A sufficient client is installed on this node; detach and reopen this client."
                                  : "Update the client on this node, then detach and reopen it.";
  return "ATTACH_CLIENT_STALE: running rc " + id.version + ": " + reasons + ". " + advice +
         " The endpoint can keep running.";
}

std::optional<std::string> advisory_step(ClientAdvisoryState& st) {
  using namespace std::chrono_literals;
  if (st.job) {
    if (st.job->wait_for(0s) == std::future_status::ready) {
      try {
        st.installed = st.job->get();
      } catch (...) {
        st.installed.reset();
      }
      st.job.reset();
      st.reevaluate = true;
    }
  }
  std::vector<AttachClientPolicy> applicable;
  for (const auto& p : st.policies)
    if (wire::version::client_below_minimum(st.identity, st.intent, p)) applicable.push_back(p);
  if (applicable.empty()) {
    st.last_advisory.reset();
    st.reevaluate = false;
    return std::nullopt;
  }
  auto now = std::chrono::steady_clock::now();
  if (!st.job && now >= st.next_check) {
    st.next_check = now + 5s;
    auto t = mtime_of(st.exe);
    bool start = st.reevaluate || (t && (!st.stamp || *st.stamp != *t)) || (!t && st.stamp);
    if (start) {
      st.stamp = t;
      auto p = std::make_shared<std::promise<std::optional<std::string>>>();
      st.job = p->get_future();
      auto exe = st.exe;
      // The check ends within its own bound; the process waits for one still running.
      auto started = platform::threads::process_crew().start("", [exe, p] {
        std::optional<std::string> v;
        if (exe) v = check_client_version(*exe);
        try {
          p->set_value(std::move(v));
        } catch (...) {
        }
      });
      if (!started) st.job.reset();
      st.reevaluate = false;
    }
  }
  if (!st.job && st.reevaluate) {
    st.reevaluate = false;
    std::string text = advisory_text(st.identity, applicable, st.installed);
    if (st.last_advisory == text) return std::nullopt;
    st.last_advisory = text;
    return "\r\n[" + shown_text(text) + "]\r\n";
  }
  return std::nullopt;
}

}  // namespace qel::cli::rc
