/*
 * Loads both trust stores on each call, pairs every record's JSON form with its minter or subnet,
 * and passes the complete lists on, so that picking out what belongs to `subnet` is left to
 * wire::push_seals.
 */
#include "brain/pump/seal_push_job.hpp"

#include <vector>

#include "proto/json_codec.hpp"
#include "store/trust/enrollments.hpp"
#include "store/trust/seals.hpp"

namespace qel::brain::pump {

qel::Result<void, std::string> push_subnet_seals(std::string_view subnet, const wire::OneShotSend& send) {
  std::vector<wire::StoredSeal> seals;
  std::vector<wire::StoredEnrollment> enrollments;
  for (const auto& r : store::seal::load_store().records)
    seals.push_back({r.minter, proto::json::to_json_value(r)});
  for (const auto& r : store::enroll::load().records)
    enrollments.push_back({r.subnet, proto::json::to_json_value(r)});
  return wire::push_seals(seals, enrollments, subnet, send);
}

}  // namespace qel::brain::pump
