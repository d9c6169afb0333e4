/*
 * Maps the seed map's put, take and result records to JSON. Seed is used twice, as the put request
 * itself and nested in SeedResult as the answer to a take, so a change to its fields alters both
 * directions.
 */
#include "wire/local/msg_seedmap.hpp"

#include "wire/codec/codec_util_impl.hpp"

namespace qel::wire::msg {

using json::field;
using R = json::Read;
using W = json::Write;

const json::RecordDef<Seed>& Seed::json_def() {
  // `cwd` may be null in the array form but not left out: a later field follows it.
  static const json::RecordDef<Seed> d{"Seed",
                                       {
                                           field("parent_pid", &Seed::parent_pid),
                                           field("session_id", &Seed::session_id),
                                           field("cwd", &Seed::cwd, R::Optional, W::SkipNone),
                                           field("created", &Seed::created),
                                       }};
  return d;
}

// The parent pid is the whole lookup key, and it is required.
const json::RecordDef<TakeReq>& TakeReq::json_def() {
  static const json::RecordDef<TakeReq> d{"TakeReq", {field("parent_pid", &TakeReq::parent_pid)}};
  return d;
}

// When nothing was left under the pid the result is an object without the seed key, and a missing
// key reads back as none.
const json::RecordDef<SeedResult>& SeedResult::json_def() {
  static const json::RecordDef<SeedResult> d{
      "SeedResult", {field("seed", &SeedResult::seed, R::OptionalDefaultNone, W::SkipNone)}};
  return d;
}

}  // namespace qel::wire::msg

QEL_WIRE_CODEC(qel::wire::msg::Seed);
QEL_WIRE_CODEC(qel::wire::msg::TakeReq);
QEL_WIRE_CODEC(qel::wire::msg::SeedResult);
