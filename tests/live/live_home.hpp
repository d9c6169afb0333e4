// The shared temporary state home for the live link tests, and a way to make an endpoint's perch.
#pragma once

#include <unistd.h>

#include <fstream>
#include <string>

#include "store/perch/perch.hpp"
#include "support/temp_home.hpp"

inline void make_perch(const std::string& id, bool ready, const std::string& status = "online") {
  auto dir = qel::store::perch::endpoint_dir(id);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "info.json") << "{\"id\":\"" << id << "\",\"status\":\"" << status
                                   << "\",\"pid\":" << ::getpid() << "}";
  if (ready) std::ofstream(dir / "ready");
}
