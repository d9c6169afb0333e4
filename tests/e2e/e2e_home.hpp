// What the process-level tests and the benches share: a temporary state home with a
// runtime directory and the relay off, the sweep of every process that carries it, and
// bounded runs of qel (spawned directly or through the shell). Free of GoogleTest so
// that the benches can use it; callers report a run's `trouble` themselves.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/daemon_control.hpp"
#include "client/ipc.hpp"
#include "client/pipe_names.hpp"
#include "platform/clock.hpp"
#include "platform/fd.hpp"
#include "platform/local_socket.hpp"
#include "platform/proc/process.hpp"
#include "store/trust/subnet.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/regex.hpp"
#include "support/reap.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qel::test::kill_and_reap;
using qel::test::slurp;

// Polls `ok` every `step` until it holds or `bound` passes; asks once more at the end.
inline bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds bound = 30s,
                       std::chrono::milliseconds step = 50ms) {
  return qel::test::wait_until(ok, bound, step);
}

// One finished command. `trouble` says what kept it from running to its end (it could
// not start, or overran its bound and was killed); empty otherwise.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
  std::string trouble;
};

// Types each event's text, then enter, then commits (the translation binary protocol).
constexpr const char* kTranslator = R"(while IFS= read -r line; do
  case "$line" in
    *'"type":"event"'*)
      t=${line#*\"envelope\":\"}; t=${t%\"\}}
      printf '{"text":"%s"}\n{"key":"enter"}\n{"commit":true}\n' "$t";;
  esac
done
)";

// /tmp/<prefix>-XXXXXX holding home/ (the state home, relay off in daemon.json) and a
// 0700 run/ (the runtime directory). The directory goes, and what export_env changed
// comes back, when this ends; the processes of the home are the owner's to sweep.
class TempHome {
 public:
  explicit TempHome(const std::string& prefix, const fs::path& parent = "/tmp") : dir_(prefix, parent) {
    if (!dir_.made()) return;
    root = dir_.path();
    home = root / "home";
    run = root / "run";
    fs::create_directories(home);
    fs::create_directories(run);
    ::chmod(run.c_str(), 0700);
    std::ofstream(home / "daemon.json") << R"({"relay": "disabled"})";
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  bool made() const { return !root.empty(); }

  // What a qel run in this home gets in its environment.
  std::map<std::string, std::string> env() const {
    return {{"QEL_HOME", home.string()}, {"XDG_RUNTIME_DIR", run.string()}, {"QEL_NTP_SERVER", "off"}};
  }

  // Sets `set` and removes `unset` in this process until the home ends.
  void export_env(const std::map<std::string, std::string>& set, const std::vector<std::string>& unset = {}) {
    for (auto& [k, v] : set) saved_.set(k, v);
    for (auto& k : unset) saved_.unset(k);
  }

  // Every live process whose environment names this home, this one excepted.
  std::vector<pid_t> processes() const { return qel::test::processes_with_env("QEL_HOME=" + home.string()); }

  // Kills the processes of the home, up to `rounds` times for those started meanwhile.
  void sweep(int rounds = 3) const { qel::test::kill_processes_with_env("QEL_HOME=" + home.string(), rounds); }

  // The daemon log's last `n` lines, the routine connection records left out: where a
  // failed step is traced.
  std::string daemon_log_tail(std::size_t n = 150) const {
    std::istringstream in(qel::test::slurp(home / "logs" / "daemon.stderr.log"));
    std::vector<std::string> kept;
    for (std::string row; std::getline(in, row);)
      if (!row.empty() && !row.starts_with("CONN_LIFECYCLE:") && !row.starts_with("SUBSCRIBE_DECISION:"))
        kept.push_back(row);
    std::string out = "--- daemon log, last lines\n";
    for (std::size_t i = kept.size() > n ? kept.size() - n : 0; i < kept.size(); ++i) out += kept[i] + "\n";
    return out;
  }

  fs::path root, home, run;

 private:
  qel::test::TempDir dir_;
  qel::test::EnvGuard saved_;  // declared after dir_: the environment comes back first
};

// The qel binary under test: the one QEL_TEST_QEL_BINARY names where it is set (another
// build's, to see how a test fares against it), else the one built with the tests.
inline std::string qel_binary() {
  auto other = qel::test::env_value("QEL_TEST_QEL_BINARY");
  return other && !other->empty() ? *other : std::string(QEL_BINARY);
}

// PATH with the directory of the binary under test first, for what runs `qel` by name
// (a hosted shell's adapter), so that it never finds another qel.
inline std::string path_with_qel_first() {
  return fs::path(qel_binary()).parent_path().string() + ":" + qel::test::env_value("PATH").value_or("");
}

// argv[0] (searched on PATH) with the rest as its arguments.
inline platform::SpawnOptions command(const std::vector<std::string>& argv) {
  platform::SpawnOptions o;
  o.program = argv.at(0);
  o.args.assign(argv.begin() + 1, argv.end());
  return o;
}

// qel with `args`, `env` set over the inherited environment and `remove` taken out.
inline platform::SpawnOptions qel_options(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                                          std::vector<std::string> remove = {}) {
  platform::SpawnOptions o;
  o.program = qel_binary();
  o.args = std::move(args);
  o.env = std::move(env);
  o.env_remove = std::move(remove);
  return o;
}

// `o` started with its standard output in a new file at `out` and the other streams on
// the null device, as a follow whose output a test reads as it grows; empty when it
// could not start.
inline std::optional<platform::ChildProcess> spawn_to_file(platform::SpawnOptions o, const fs::path& out) {
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  o.stdout_fd = fd;
  o.null_stdio = true;
  std::optional<platform::ChildProcess> child;
  if (auto c = platform::spawn(o)) child.emplace(std::move(*c));
  ::close(fd);
  return child;
}

// `qel node run` in a process group of its own, its output appended to `log_fd`; ready
// once the broker's socket and the seed socket (bound after it, and what the commands ask
// first) both answer. Empty when it is up, else why not.
inline std::string start_daemon_logged(int log_fd, std::optional<platform::ChildProcess>& daemon,
                                       std::chrono::seconds bound = std::chrono::seconds(30)) {
  platform::SpawnOptions o = qel_options({"node", "run"});
  o.stdout_fd = log_fd;
  o.stderr_fd = log_fd;
  o.new_process_group = true;
  auto c = platform::spawn(o);
  if (!c) return c.error().text;
  daemon.emplace(std::move(*c));
  bool up = eventually(
      [] {
        return static_cast<bool>(client::ipc::connect_local_socket(client::broker_socket_name())) &&
               client::is_running();
      },
      bound);
  return up ? std::string() : "the daemon's sockets did not answer in time";
}

// Which standard streams a run gets: `input` on standard input (none: the null
// device), standard output and error captured when asked, else the null device.
struct Streams {
  std::optional<std::string> input{};
  bool out = false;
  bool err = true;
};

// Runs `o` until it has exited and closed the captured streams, within `bound`; past
// it the child is killed. The code is 128 + signal for a signalled child.
inline Ran run_child(platform::SpawnOptions o, const Streams& s, std::chrono::milliseconds bound) {
  using platform::Fd;
  Ran r;
  auto make_pipe = [](Fd& rd, Fd& wr) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    rd = Fd(p[0]);
    wr = Fd(p[1]);
    return true;
  };
  Fd out_rd, out_wr, err_rd, err_wr, in_rd, in_wr;
  if ((s.out && !make_pipe(out_rd, out_wr)) || (s.err && !make_pipe(err_rd, err_wr)) ||
      (s.input && !make_pipe(in_rd, in_wr))) {
    r.trouble = "pipe2 failed";
    return r;
  }
  if (s.out) o.stdout_fd = out_wr.get();
  if (s.err) o.stderr_fd = err_wr.get();
  if (s.input) o.stdin_fd = in_rd.get();
  o.null_stdio = true;
  auto child = platform::spawn(o);
  out_wr.reset();
  err_wr.reset();
  in_rd.reset();
  if (!child) {
    r.trouble = "spawn: " + child.error().text;
    return r;
  }
  if (s.input) {
    // A child that exits without reading its input must not take this process with it
    // (its children get the default disposition back).
    platform::ignore_sigpipe();
    (void)!::write(in_wr.get(), s.input->data(), s.input->size());
    in_wr.reset();
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };
  Fd* streams[] = {&out_rd, &err_rd};
  std::string* texts[] = {&r.out, &r.err};
  bool overran = false;
  while (!overran && (out_rd.valid() || err_rd.valid())) {
    pollfd fds[2];
    int idx[2], n = 0;
    for (int i = 0; i < 2; ++i)
      if (streams[i]->valid()) {
        fds[n] = {streams[i]->get(), POLLIN, 0};
        idx[n++] = i;
      }
    int left = left_ms();
    if (left == 0 || ::poll(fds, static_cast<nfds_t>(n), left) == 0) {
      overran = left_ms() == 0;
      continue;
    }
    for (int k = 0; k < n; ++k) {
      if (!fds[k].revents) continue;
      char buf[4096];
      ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got <= 0) streams[idx[k]]->reset();
      else texts[idx[k]]->append(buf, static_cast<std::size_t>(got));
    }
  }
  // The streams are closed: wait for the exit itself, within what is left.
  if (!overran) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0));
    if (pidfd >= 0) {
      pollfd fd{pidfd, POLLIN, 0};
      overran = ::poll(&fd, 1, left_ms()) == 0;
      ::close(pidfd);
    }
  }
  if (overran) {
    r.trouble = "qel did not finish in time";
    (void)child->signal(SIGKILL);
  }
  auto st = child->wait();
  if (st) r.code = st->signal ? 128 + *st->signal : static_cast<int>(st->code);
  return r;
}

// Runs a program to its end with `input` on standard input and gives its standard
// output when `capture` is set (else it goes to the null device, so that a daemon it
// starts does not hold our pipe). Standard error goes to the null device.
inline std::string run(const std::vector<std::string>& argv, bool capture = false, const std::string& input = "",
                       std::chrono::milliseconds bound = 60s) {
  return run_child(command(argv), Streams{input, capture, false}, bound).out;
}

// `env -u A ... K='v' ...`: the start of a shell command line that drops `unset` from
// the environment and sets `set`.
// Where the dynamic loader writes its record (LD_DEBUG=files) for the processes of `tag`.
inline void record_loading(platform::SpawnOptions& o, const fs::path& dir, const std::string& tag) {
  o.env["LD_DEBUG"] = "files";
  o.env["LD_DEBUG_OUTPUT"] = (dir / tag).string();
}

// All the loader wrote for the processes of `tag`; empty when it wrote nothing.
inline std::string loader_record(const fs::path& dir, const std::string& tag) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(tag + ".")) all += slurp(e.path());
  return all;
}

// A state home that belongs to one subnet, "lab", with a fresh seed.
inline store::Seed write_subnet(const fs::path& home) {
  store::SubnetRecord lab;
  lab.name = "lab";
  lab.seed_hex = store::subnet::seed_hex(store::subnet::new_seed());
  lab.created = "1";
  fs::create_directories(home / "identity");
  EXPECT_TRUE(store::subnet::save_store_at(home / "identity" / "subnet.json", {{lab}}));
  return *lab.seed();
}

// Whether the daemon of this process's state home answers with its network host up.
inline bool daemon_network_up() {
  auto b = client::BrokerClient::connect(client::broker_socket_name(), platform::clock::now_ms());
  if (!b) return false;
  auto s = client::net_status(*b);
  return s && s->enabled;
}

inline std::string env_prefix(const std::vector<std::string>& unset, const std::map<std::string, std::string>& set) {
  std::string cmd = "env";
  for (const auto& k : unset) cmd += " -u " + k;
  for (const auto& [k, v] : set) cmd += " " + k + "='" + v + "'";
  return cmd;
}

// The value of the first member `name` of a record's JSON text (an info.json as it
// stands): a string's text or a number's digits; empty when there is none.
inline std::string record_field(const std::string& json, const std::string& name) {
  auto m = qel::test::first_capture(json, "\"" + name + "\":(\"[^\"]*\"|[0-9]+)");
  if (!m) return {};
  return m->front() == '"' ? m->substr(1, m->size() - 2) : *m;
}

// The session identities a test's command must not inherit from whoever runs the tests.
inline std::vector<std::string> session_vars() {
  return {"VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID", "SUDO_UID", "SUDO_GID"};
}

// One command through the shell: `prefix`, then `program` bounded to 60 s by
// timeout(1) with `args` (the test's own words, quoted for the shell); `input` on
// standard input (none: the null device), both streams captured in `scratch`.
inline Ran shell_run(const std::string& prefix, const std::vector<std::string>& args, const fs::path& scratch,
                     const std::optional<std::string>& input = std::nullopt,
                     const std::string& program = "'" + std::string(QEL_BINARY) + "'") {
  std::string cmd = prefix + " timeout 60 " + program;
  for (const auto& a : args) cmd += " '" + a + "'";
  if (input) {
    std::ofstream(scratch / "in", std::ios::binary) << *input;
    cmd += " <'" + (scratch / "in").string() + "'";
  } else {
    cmd += " </dev/null";
  }
  cmd += " >'" + (scratch / "out").string() + "' 2>'" + (scratch / "err").string() + "'";
  int st = std::system(cmd.c_str());
  Ran r;
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = slurp(scratch / "out");
  r.err = slurp(scratch / "err");
  return r;
}

// Registers the adapter at `source` under `name` in the home, as a pointer record.
inline void register_adapter(const fs::path& home, const std::string& name, const fs::path& source) {
  fs::create_directories(home / "adapters" / name);
  std::ofstream(home / "adapters" / name / "record.toml")
      << "name = \"" << name << "\"\nkind = \"harness\"\nmode = \"pointer\"\nsource_dir = \"" << source.string()
      << "\"\nregistered_at_ms = 1\nactive = true\n";
}

// A harness adapter under root/src/<name> whose session runs `session` (a shell
// script, given the adapter directory as $1 and qel as $Q) with the endpoint and
// session id in its environment; registered in `home`.
inline fs::path harness_adapter(const fs::path& root, const fs::path& home, const std::string& name,
                                const std::string& session, bool translator) {
  auto src = root / "src" / name;
  fs::create_directories(src);
  std::ofstream(src / "session.sh") << "#!/bin/sh\nQ='" << QEL_BINARY << "'\n" << session;
  std::string manifest = "[adapter]\nname = \"" + name +
                         "\"\nkind = \"harness\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
                         "[session.self]\ncommand = \"/bin/sh {adapter_dir}/session.sh {adapter_dir}\"\n"
                         "[env.VUN_SESSION_ID]\ndirection = \"inject\"\nvalue = \"{session_id}\"\n"
                         "[env.QEL_AGENT_ID]\ndirection = \"inject\"\nvalue = \"{id}\"\n";
  if (translator) {
    std::ofstream(src / "translator.sh") << kTranslator;
    manifest += "[message-idle-translation-binary]\ncommand = \"/bin/sh {adapter_dir}/translator.sh\"\n";
  }
  std::ofstream(src / "manifest.toml") << manifest;
  register_adapter(home, name, src);
  return src;
}

inline fs::path harness_adapter(const TempHome& t, const std::string& name, const std::string& session,
                                bool translator) {
  return harness_adapter(t.root, t.home, name, session, translator);
}

// The session script of a harness adapter named "ls" whose session leaves its id with the
// daemon and listens for its endpoint's messages, as a harness's start-up hook does.
inline const std::string kListeningSession =
    "\"$Q\" api seed --pid $$ --session-id \"$VUN_SESSION_ID\" 2>\"$1/seed.log\"\n"
    "\"$Q\" api --adapter ls listen \"$QEL_AGENT_ID\" --parent-pid $$ >\"$1/listen.out\" 2>\"$1/listen.err\" &\n"
    "exec sleep 300\n";

// The session this node's broker hosts for `endpoint`, if it hosts one and answers.
inline std::optional<wire::msg::SessionInfo> hosted_session(const std::string& endpoint) {
  auto b = client::BrokerClient::connect(client::broker_socket_name(), platform::clock::now_ms());
  if (!b) return std::nullopt;
  auto list = client::list_sessions(*b);
  if (!list) return std::nullopt;
  for (const auto& s : list->sessions)
    if (s.endpoint == endpoint) return s;
  return std::nullopt;
}

// The terminal output that reaches one broker connection: a hosted session's, watched
// from its first byte, or whatever a connection of the caller's own receives.
class TerminalWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to this node's broker and watches `endpoint`'s hosted session as `watcher`.
  explicit TerminalWatch(const std::string& endpoint, const std::string& watcher = "e2e") {
    // The reader-thread carrier, whose reads take a deadline.
    auto b = client::BrokerClient::cold_start_pump(client::broker_socket_name(), platform::clock::now_ms(),
                                            std::chrono::seconds(10), true);
    if (!b) {
      error_ = "connect: " + b.error().text;
      return;
    }
    brain_.emplace(std::move(*b));
    auto list = client::list_sessions(*brain_);
    if (!list) {
      error_ = "sessions: " + list.error().text;
      return;
    }
    for (const auto& s : list->sessions)
      if (s.endpoint == endpoint) session_ = s.session_id;
    if (!session_) {
      error_ = "no hosted session for " + endpoint;
      return;
    }
    if (auto w = client::watch_from(*brain_, *session_, 0, watcher); !w) error_ = "watch: " + w.error().text;
  }
  // Reads the output frames that reach `brain`.
  explicit TerminalWatch(client::BrokerClient brain) { brain_.emplace(std::move(brain)); }

  const std::string& error() const { return error_; }
  client::BrokerClient& brain() { return *brain_; }

  // Reads output until `needle` has appeared or `limit` passes.
  bool seen(const std::string& needle, std::chrono::milliseconds limit = 30s) {
    auto deadline = Clock::now() + limit;
    while (output_.find(needle) == std::string::npos) {
      if (!brain_ || Clock::now() >= deadline) return false;
      auto f = brain_->read_frame(deadline);
      if (!f) return output_.find(needle) != std::string::npos;
      if (f->kind != "output") continue;
      auto ev = wire::read_msg<wire::msg::OutputEvent>(f->payload);
      if (!ev) continue;
      if (auto d = ev->data_b64.decode()) output_ += *d;
    }
    return true;
  }
  const std::string& output() const { return output_; }
  void clear() { output_.clear(); }

 private:
  std::optional<client::BrokerClient> brain_;
  std::optional<std::uint64_t> session_;
  std::string output_;
  std::string error_;
};

}  // namespace qel::e2e
