// A shell script named zorv-sandbox that stands in for the engine in the demo's tests: it holds
// the sandbox marker text, so the demo accepts it, and runs the body it is given.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace zorv::demo::test {

// Writes folder/zorv-sandbox: "#!/bin/sh", a comment naming ZORV_SIM_PACE_MS, then the body.
inline std::filesystem::path write_engine_script(const std::filesystem::path& folder,
                                                 std::string_view body, unsigned mode = 0755) {
  const auto path = folder / "zorv-sandbox";
  zorv::test::write_text(
      path.string(),
      "#!/bin/sh\n# a stand-in engine that reads ZORV_SIM_PACE_MS\n" + std::string(body) + "\n");
  ::chmod(path.c_str(), mode);
  return path;
}

// The session folders a test's temporary folder holds.
inline std::vector<std::filesystem::path> session_folders(const std::filesystem::path& temp) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(temp)) {
    if (entry.path().filename().string().starts_with("zorv-sandbox-"))
      found.push_back(entry.path());
  }
  return found;
}

}  // namespace zorv::demo::test
