/*
 * Answers whether an endpoint holds a sender monic by passing the question unchanged to
 * store::monic.
 */
#include "live/monic_about.hpp"

#include "store/context/monic.hpp"

namespace qel::live {

bool has_sender_monic(const std::filesystem::path& tracked, std::string_view endpoint, std::string_view sender) {
  return store::monic::has_sender_monic(tracked, endpoint, sender);
}

}  // namespace qel::live
