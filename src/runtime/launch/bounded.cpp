#include "runtime/launch/bounded.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <thread>

#include "platform/proc/child_pipes.hpp"
#include "platform/fd.hpp"
#include "platform/fs/fs.hpp"
#include "platform/io_error.hpp"
#include "platform/local_socket.hpp"
#include "platform/result.hpp"

namespace qel::runtime {

namespace {

using platform::Fd;

constexpr auto kPoll = std::chrono::milliseconds(20);

using platform::child_pipes::make_pipe;
using platform::child_pipes::Pipe;
using platform::child_pipes::start_feeder;
using platform::child_pipes::start_reader;
using platform::child_pipes::take;

struct Launch {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  std::vector<std::string> env_remove;
};

qel::Result<BoundedOutput, InvokeError> run_and_wait(Launch l, const std::optional<std::string>& input, Budget budget,
                                                      const std::string& label) {
  auto spawn_fail = [](platform::IoError e) { return std::unexpected(InvokeError{InvokeError::Spawn{std::move(e)}}); };
  auto out = make_pipe();
  if (!out) return spawn_fail(out.error());
  auto err = make_pipe();
  if (!err) return spawn_fail(err.error());
  std::optional<Pipe> in;
  if (input) {
    auto p = make_pipe();
    if (!p) return spawn_fail(p.error());
    in = std::move(*p);
  }
  platform::SpawnOptions o;
  o.program = std::move(l.program);
  o.args = std::move(l.args);
  o.cwd = std::move(l.cwd);
  o.env = std::move(l.env);
  o.env_remove = std::move(l.env_remove);
  for (auto v : kIdentityVars) {
    o.env.erase(std::string(v));
    o.env_remove.emplace_back(v);
  }
  o.new_session = true;  // no controlling terminal
  o.null_stdio = true;
  o.stdout_fd = out->write.get();
  o.stderr_fd = err->write.get();
  if (in) o.stdin_fd = in->read.get();
  auto child = platform::spawn(o);
  out->write.reset();
  err->write.reset();
  if (in) in->read.reset();
  if (!child) return spawn_fail(child.error());
  if (in) start_feeder(std::move(in->write), *input);

  auto out_text = start_reader(std::move(out->read));
  auto err_text = start_reader(std::move(err->read));
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto st = child->try_wait();
    if (!st) return spawn_fail(st.error());
    if (*st) {
      BoundedOutput r;
      r.stdout_text = take(out_text);
      r.stderr_text = take(err_text);
      r.status = **st;
      return r;
    }
    if (std::chrono::steady_clock::now() - start >= budget) {
      // The child leads its own session: what it started goes with it. Its pid is
      // not reaped yet, so the group cannot name anyone else.
      (void)::kill(-child->pid(), SIGKILL);
      (void)child->signal(SIGKILL);
      (void)child->wait();
      return std::unexpected(InvokeError{InvokeError::TimedOut{budget, label}});
    }
    std::this_thread::sleep_for(kPoll);
  }
}

std::string join(const std::vector<std::string>& argv) {
  std::string s;
  for (std::size_t i = 0; i < argv.size(); ++i) s += (i ? " " : "") + argv[i];
  return s;
}

}  // namespace

std::string exit_code_debug(const std::optional<std::uint32_t>& code) {
  return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

qel::Result<BoundedOutput, InvokeError> invoke_bounded(std::string_view tmpl, const TemplateValues& values,
                                                         Budget budget, const std::optional<std::string>& input) {
  return invoke_bounded_with_input(tmpl, values, budget, input, std::nullopt);
}

qel::Result<BoundedOutput, InvokeError> invoke_bounded_with_input(std::string_view tmpl, const TemplateValues& values,
                                                                    Budget budget,
                                                                    const std::optional<std::string>& input,
                                                                    const std::optional<std::string>& adapter_dir) {
  QEL_TRY(argv, expand_command_template(tmpl, values));
  if (argv.empty()) return std::unexpected(InvokeError{InvokeError::EmptyCommand{}});
  const std::string label = join(argv);
  Launch l;
  l.program = adapter_dir ? resolve_program_path(argv[0], *adapter_dir) : argv[0];
  l.args.assign(argv.begin() + 1, argv.end());
  return run_and_wait(std::move(l), input, budget, label);
}

qel::Result<BoundedOutput, InvokeError> run_bounded_with_input(const RoleLauncher& l, std::string_view role,
                                                                 const TemplateValues& values, Budget budget,
                                                                 const std::optional<std::string>& input) {
  QEL_TRY(r, find_role(l.manifest, role));
  QEL_TRY(cmd, build_role_command(l, *r, values));
  TemplateValues keys = values;
  template_context(keys, l.adapter_dir, l.adapter_name);
  QEL_TRY(label, substitute_placeholders(r->command, keys));
  Launch launch{std::move(cmd.program), std::move(cmd.args), std::move(cmd.cwd), std::move(cmd.env),
                std::move(cmd.env_remove)};
  return run_and_wait(std::move(launch), input, budget, label);
}

qel::Result<BoundedOutput, InvokeError> run_bounded(const RoleLauncher& l, std::string_view role,
                                                      const TemplateValues& values, Budget budget) {
  return run_bounded_with_input(l, role, values, budget, std::nullopt);
}

}  // namespace qel::runtime
