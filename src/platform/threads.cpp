#include "platform/threads.hpp"

namespace qel::platform::threads {

IoError start_error(const std::exception* e) {
  return io_error(IoKind::Other, e ? e->what() : "the thread could not start");
}

}  // namespace qel::platform::threads
