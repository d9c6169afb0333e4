// The array form's length faults, across the record families: a short array names
// the position of the first field it must hold (defaulted fields before it count),
// and a payload array longer than its record fails with "fewer elements in array".
#include <gtest/gtest.h>

#include "wire/msg_test_util.hpp"
#include "wire/local/msg_drive.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/local/msg_seal.hpp"
#include "wire/local/msg_service.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::wire::msg {
namespace {

using testing::fails_with;

TEST(RecordArrayForm, TooShortNamesTheMissingFieldsPosition) {
  fails_with<SpawnReq>({{R"(["p"])", "invalid length 2, expected struct SpawnReq with 10 elements"}});
  fails_with<SpawnConflict>({{R"([])", "invalid length 1, expected struct SpawnConflict with 2 elements"}});
  fails_with<ServiceStatus>({{R"(["a"])", "invalid length 2, expected struct ServiceStatus with 7 elements"}});
}

TEST(RecordArrayForm, TooLongPayloadArrayFails) {
  fails_with<KillReq>({{R"([1,2])", "invalid length 2, expected fewer elements in array"}});
  fails_with<NetStreamsReply>({{R"([[],[]])", "invalid length 2, expected fewer elements in array"}});
  fails_with<NetStreamInfo>(
      {{R"([1,2,"ab",3,false,false,0,"durable",1])", "invalid length 9, expected fewer elements in array"}});
  fails_with<NetStreamRetired>({{R"([9,true,1])", "invalid length 3, expected fewer elements in array"}});
  fails_with<DriveResult>({{R"([null,null,null,null])", "invalid length 4, expected fewer elements in array"}});
  fails_with<SealCeremonyOpenEvent>(
      {{R"([1,2,"a","l",null,null,null,false,1])", "invalid length 9, expected fewer elements in array"}});
  fails_with<SealCeremonyCodeReq>(
      {{R"([1,null,null,null,null,null])", "invalid length 6, expected fewer elements in array"}});
}

}  // namespace
}  // namespace qel::wire::msg
