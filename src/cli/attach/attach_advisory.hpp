// The client advisory: the daemon's client policies matched against this client, the
// installed executable's version checked on a thread of its own, and one advisory
// line written into the attached terminal when this client is known to misbehave.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "wire/local/attach_record.hpp"

namespace qel::cli::rc {

using wire::msg::AttachClientIdentity;
using wire::msg::AttachClientPolicy;
using wire::msg::AttachIntent;

// This client's own identity.
AttachClientIdentity client_identity();
// The running executable's path; none when it cannot be found.
std::optional<std::filesystem::path> current_exe();

struct ClientAdvisoryState {
  AttachClientIdentity identity;
  AttachIntent intent = AttachIntent::Control;
  std::vector<AttachClientPolicy> policies;
  std::optional<std::filesystem::path> exe;
  std::optional<std::string> installed;
  std::optional<std::future<std::optional<std::string>>> job;
  std::optional<std::filesystem::file_time_type> stamp;
  std::chrono::steady_clock::time_point next_check = std::chrono::steady_clock::now();
  std::optional<std::string> last_advisory;
  bool reevaluate = false;

  static ClientAdvisoryState make(AttachIntent intent);
  // A client_policy record arrived.
  void take_policies(std::vector<AttachClientPolicy> p);
};

// One pass: collects a finished check, starts one when due, and returns the advisory
// line to write (framed for the raw terminal) when it changed.
std::optional<std::string> advisory_step(ClientAdvisoryState& st);

// The advisory text for the applicable policies, given what is installed.
std::string advisory_text(const AttachClientIdentity& id, const std::vector<AttachClientPolicy>& applicable,
                          const std::optional<std::string>& installed);

// `{exe} --version` within 2 seconds: the version when it prints "qel" and one
// major.minor.patch and exits 0.
std::optional<std::string> check_client_version(const std::filesystem::path& exe);
// The same judgement on an already captured run.
std::optional<std::string> read_version_output(int exit_code, std::string_view out);

}  // namespace qel::cli::rc
