// Replays the fuzz target's committed inputs, seeds and past findings, in every build.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Hands the raw bytes of a file straight to the fuzz target's entry point, with no fuzzing engine
// around it; an input passes when the call returns 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(FuzzCorpus, EveryCommittedInputPasses) {
  std::size_t replayed = 0;
  for (const char* folder : {FUZZ_INPUTS_DIR "/corpus", FUZZ_INPUTS_DIR "/findings"}) {
    // directory_iterator would throw on a folder that does not exist, so it is skipped.
    if (!std::filesystem::is_directory(folder)) {
      continue;
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      SCOPED_TRACE(entry.path().string());
      std::ifstream file(entry.path(), std::ios::binary);
      const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
      EXPECT_EQ(
          LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
          0);
      ++replayed;
    }
  }
  // Without this floor, missing or empty folders would pass with nothing replayed.
  EXPECT_GE(replayed, 5U) << "the seed corpus is missing";
}

}  // namespace
