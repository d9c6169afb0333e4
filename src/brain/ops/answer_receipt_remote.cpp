#include "brain/ops/remote_ops.hpp"

namespace qel::brain::ops {

qel::Result<ReceiptResult, platform::IoError> answer_receipt_remote(client::BrokerClient& b, const Peer& peer,
                                                                   const wire::AnswerRecord& r) {
  auto a = call_for<wire::AnswerReply>(b, peer, "a cross-node answer receipt", wire::ndjson::encode_answer_record(r));
  if (!a) return std::unexpected(a.error());
  if (std::holds_alternative<TimedOut>(*a)) return ReceiptResult::TimedOut;
  auto* reply = std::get_if<wire::AnswerReply>(&*a);
  if (!reply) return ReceiptResult::Other;
  switch (client::brain::read_answer_outcome(reply->outcome)) {
    case client::brain::AnswerOutcome::Applied: return ReceiptResult::Applied;
    case client::brain::AnswerOutcome::Ignored: return ReceiptResult::Ignored;
    case client::brain::AnswerOutcome::Other: break;
  }
  return ReceiptResult::Other;
}

}  // namespace qel::brain::ops
