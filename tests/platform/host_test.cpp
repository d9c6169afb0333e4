// The machine label: COMPUTERNAME when it says something, else the host name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/host.hpp"

using qel::platform::host::machine_label;

namespace {

class MachineLabel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("COMPUTERNAME")) saved_ = v;
    ::unsetenv("COMPUTERNAME");
    from_host_ = machine_label();
  }
  void TearDown() override {
    if (saved_)
      ::setenv("COMPUTERNAME", saved_->c_str(), 1);
    else
      ::unsetenv("COMPUTERNAME");
  }
  std::optional<std::string> saved_;
  std::optional<std::string> from_host_;  // what the host name alone gives
};

TEST_F(MachineLabel, ComputerNameTrimmedElseTheHostName) {
  struct Case {
    const char* value;
    std::optional<std::string> label;  // none: the host name's label
  };
  const Case cases[] = {
      {"box-1", "box-1"},        {" box-1 ", "box-1"}, {"\tMy Box\r\n", "My Box"},
      {"a", "a"},                {"", std::nullopt},   {"   ", std::nullopt},
      {"\t\n\v\f\r ", std::nullopt},
  };
  for (const auto& c : cases) {
    ::setenv("COMPUTERNAME", c.value, 1);
    EXPECT_EQ(machine_label(), c.label ? c.label : from_host_) << "COMPUTERNAME='" << c.value << "'";
  }
}

}  // namespace
