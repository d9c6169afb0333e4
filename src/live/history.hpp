// A harness's own record of a session in neutral lines: the digest records that the
// adapter's extractor makes of the harness log, and the conversation history that the
// echo commune summarises. Each runs at most one adapter command, under its budget.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "runtime/launch/bounded.hpp"

namespace qel::live {

// Non-blank lines, trailing white space (and a CR before LF) dropped, leading kept.
std::vector<std::string> output_lines(std::string_view text);

}  // namespace qel::live

namespace qel::live::digest {

struct DigestSourceError {
  struct NoSource {};
  struct Fill {
    runtime::InvokeError error;
  };
  struct Read {
    std::string error;
  };
  struct Extractor {
    runtime::InvokeError error;
  };
  struct Exited {
    std::optional<std::uint32_t> status;
    std::string stderr_text;
  };
  std::variant<NoSource, Fill, Read, Extractor, Exited> v;
  std::string text() const;
};

qel::Result<std::vector<std::string>, DigestSourceError> run_source(
    const runtime::manifest::Digest& digest, const std::optional<runtime::manifest::History>& history,
    const runtime::TemplateValues& keys, std::chrono::nanoseconds budget,
    const std::optional<std::string>& install_dir);

}  // namespace qel::live::digest

namespace qel::live::history {

struct HistoryError {
  struct MissingKey {
    std::string key;
    std::string strategy;
  };
  struct Invoke {
    runtime::InvokeError error;
  };
  struct Read {
    std::string error;
  };
  struct Exited {
    std::string stderr_text;
    std::optional<std::uint32_t> status;
  };
  std::variant<MissingKey, Invoke, Read, Exited> v;
  std::string text() const;
};

qel::Result<std::vector<std::string>, HistoryError> read_lines(const std::optional<runtime::manifest::History>& history,
                                                              const runtime::TemplateValues& keys,
                                                              std::string_view endpoint,
                                                              std::optional<std::string_view> parent,
                                                              std::chrono::nanoseconds budget);
qel::Result<std::string, HistoryError> classify_output(runtime::BoundedOutput out);

}  // namespace qel::live::history
