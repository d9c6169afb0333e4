/*
 * Describes both records to the JSON codec, each in a function-local static table that is built on
 * the first call and shared afterwards.
 */
#include "store/context/psyche_records.hpp"

#include "proto/json_codec.hpp"

namespace qel::store {

const proto::json::RecordDef<PsycheHostError>& PsycheHostError::json_def() {
  using namespace proto::json;
  // The two settings on slots belong together: an empty map is not written, so reading must accept
  // a record without it.
  static const RecordDef<PsycheHostError> d{
      "PsycheHostError",
      {
          field("reason", &PsycheHostError::reason),
          field("ts", &PsycheHostError::ts),
          field("attempts", &PsycheHostError::attempts),
          field("slots", &PsycheHostError::slots, Read::Defaulted, Write::SkipEmpty),
      }};
  return d;
}

const proto::json::RecordDef<PsycheRoleAbsent>& PsycheRoleAbsent::json_def() {
  using namespace proto::json;
  static const RecordDef<PsycheRoleAbsent> d{
      "PsycheRoleAbsent",
      {
          field("role", &PsycheRoleAbsent::role),
          field("since", &PsycheRoleAbsent::since),
      }};
  return d;
}

}  // namespace qel::store
