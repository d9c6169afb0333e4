// The seal ceremony panel over an attached view: the content to seal, a code prompt,
// scrolling, the optional authenticator enrollment, and the records sent back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/attach/attach_link.hpp"
#include "cli/attach/attach_prompt.hpp"
#include "platform/result.hpp"
#include "platform/term_raw.hpp"
#include "wire/local/attach_record.hpp"

namespace qel::cli::rc {

struct CeremonyView {
  std::string content;
  std::string subnet;
  std::string code;
  std::string status;
  std::optional<std::string> destination;
  std::optional<std::pair<std::string, std::string>> enroll;  // public key hex, backend kind
  std::uint64_t ceremony_id = 0;
  std::uint64_t scroll = 0;
  bool offer_enroll = false;
};

std::vector<std::string> wrap_panel_text(std::string_view content, std::uint16_t cols);
void panel_row(std::string& buf, std::size_t row, std::string_view text, bool highlight);
std::string paint_ceremony_panel(const CeremonyView& v, std::uint16_t rows, std::uint16_t cols);
std::string clear_ceremony_panel(std::string_view content, std::uint16_t rows, std::uint16_t cols);

// What the driver does after a ceremony operation.
struct CeremonyOutcome {
  std::string write;        // bytes for the terminal (ignored failures)
  bool close = false;       // the view ends
};

// The platform seal authenticator (platform/seal_authenticator.hpp) in the forms the panel uses.
qel::Result<std::string, std::string> authenticator_sign(std::string_view payload);
qel::Result<std::pair<std::string, std::string>, std::string> authenticator_ensure_key();

// Opening: a failure is the driver's. Writes go to the terminal.
qel::Result<CeremonyView, std::string> ceremony_open(client::BrokerClient& b, const AttachLink& link,
                                                       const wire::msg::attach::SealCeremony& rec,
                                                       std::string& write);
qel::Result<CeremonyOutcome, std::string> ceremony_keys(client::BrokerClient& b, const AttachLink& link,
                                                          CeremonyView& v, std::string_view bytes);
CeremonyOutcome ceremony_result(CeremonyView& v, const wire::msg::attach::SealCeremonyResult& r);

platform::term::WinSize panel_size();

}  // namespace qel::cli::rc
