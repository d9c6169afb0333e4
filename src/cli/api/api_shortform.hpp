// The short forms in a turn's payload, acted on for an adapter that lets core read its
// output: each dispatch tag is sent to the endpoints of its head, each seal statement
// handed to a seal mint of its own.
#pragma once

#include <string_view>

namespace qel::cli::api {

// Sends every span's message to each of its targets, as the endpoint; the outcomes go
// to dispatch-results.jsonl (nothing is written when there are no spans).
void dispatch_shortform_spans(std::string_view id, std::string_view payload);
// Starts `qel seal mint --minter ID --from-shortform` per statement, the statement on
// its standard input, not waited for. In a mid-turn span a bare statement is refused.
void mint_shortform_seals(std::string_view id, std::string_view payload, bool mid);

}  // namespace qel::cli::api
