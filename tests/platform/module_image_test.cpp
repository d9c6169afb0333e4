// Shared objects opened from bytes, with the build's own modules as the bytes.
#include "platform/module_image.hpp"

#include <gtest/gtest.h>
#include <dlfcn.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/temp_home.hpp"

namespace qel::platform::module_image {
namespace {

namespace fs = std::filesystem;

std::vector<unsigned char> module_bytes(const char* name) {
  std::ifstream in(fs::path(QEL_BINARY).parent_path() / "modules" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string maps() {
  std::ifstream in("/proc/self/maps");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two modules opened one after the other are each themselves (a second one must not be
// taken for the first), mapped under their names, and run: the OpenSSL module's SHA-1
// of "abc" is the known digest.
TEST(ModuleImage, EachModuleOpensAsItselfAndRuns) {
  const auto http = module_bytes("libqel_http.so");
  const auto ossl = module_bytes("libqel_ossl.so");
  ASSERT_FALSE(http.empty());
  ASSERT_FALSE(ossl.empty());
  auto a = open("libqel_http.so", http);
  ASSERT_TRUE(a) << a.error();
  auto b = open("libqel_ossl.so", ossl);
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(*a, *b);

  const char* sha1_symbol = "_ZN3qel6crypto4sha1ESt4spanIKhLm18446744073709551615EE";
  EXPECT_NE(::dlsym(*a, "qel_serve_http_socket"), nullptr);
  EXPECT_EQ(::dlsym(*a, sha1_symbol), nullptr);
  EXPECT_EQ(::dlsym(*b, "qel_serve_http_socket"), nullptr);
  using Sha1 = std::array<std::uint8_t, 20> (*)(std::span<const std::uint8_t>);
  auto sha1 = reinterpret_cast<Sha1>(::dlsym(*b, sha1_symbol));
  ASSERT_NE(sha1, nullptr);
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  const std::array<std::uint8_t, 20> want = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                             0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
  EXPECT_EQ(sha1(std::span<const std::uint8_t>(abc)), want);

  const std::string m = maps();
  EXPECT_NE(m.find("/memfd:libqel_http.so"), std::string::npos) << m;
  EXPECT_NE(m.find("/memfd:libqel_ossl.so"), std::string::npos) << m;
}

// Bytes that are no shared object are refused with why, for both ways of opening them,
// and leave no file behind.
TEST(ModuleImage, BytesThatAreNoLibraryAreRefusedAndLeaveNothing) {
  test::TempDir tmp("qel-image");
  test::EnvGuard env;
  env.set("TMPDIR", tmp.path().string());
  const std::string junk = "not an ELF file\n";
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(junk.data()), junk.size());
  for (std::span<const unsigned char> image : {bytes, std::span<const unsigned char>()}) {
    SCOPED_TRACE(image.size());
    auto r = open("junk.so", image);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("in memory: ")) << r.error();
    EXPECT_NE(r.error().find("; from a private file: "), std::string::npos) << r.error();
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    EXPECT_EQ(maps().find("junk.so"), std::string::npos);
  }
}

}  // namespace
}  // namespace qel::platform::module_image
