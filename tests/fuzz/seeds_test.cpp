// Every fuzz driver of fuzz/ over its seed corpus, built with the ordinary compiler: a reader
// changed so that its driver no longer builds fails here, and each seed (and each input a fuzz
// run once found faulty, kept in the corpus) runs as a test of its reader.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_drivers.inc"

namespace {

struct Driver {
  const char* name;
  int (*run)(const uint8_t*, size_t);
};

const Driver kDrivers[] = {ZORV_FUZZ_DRIVER_TABLE};

class FuzzSeeds : public testing::TestWithParam<Driver> {};

TEST_P(FuzzSeeds, EverySeedRunsThroughItsReader) {
  const Driver& driver = GetParam();
  const std::filesystem::path folder = std::filesystem::path(ZORV_FUZZ_CORPUS) / driver.name;
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder << " holds no seeds";
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file()) seeds.push_back(entry.path());
  EXPECT_FALSE(seeds.empty()) << folder << " holds no seeds";
  for (const auto& seed : seeds) {
    std::ifstream in(seed, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A driver that finds a fault aborts the program, naming it.
    EXPECT_EQ(driver.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0) << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, FuzzSeeds, testing::ValuesIn(kDrivers),
                         [](const testing::TestParamInfo<Driver>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
