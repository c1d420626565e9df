// Replays the fuzz target's seed inputs and every input it ever crashed on (kept in
// signaling/fuzz/corpus and signaling/fuzz/regressions) through the same checks.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(FuzzCorpus, EveryKeptInputPassesTheFuzzChecks) {
  int replayed = 0;
  for (const char* dir : {ZORV_FUZZ_DIR "/corpus", ZORV_FUZZ_DIR "/regressions"}) {
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      SCOPED_TRACE(entry.path().string());
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());  // aborts on a fault
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0);
}

}  // namespace
