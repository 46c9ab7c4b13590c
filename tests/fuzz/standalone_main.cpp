// Driver for the fuzz targets when they are built without libFuzzer (GCC builds, CI):
// replays files named on the command line, then runs -runs=N inputs made by mutating the
// seeds (or random bytes when there are none). Accepts -runs=N and -seed=S; other -flags are
// ignored so the same command line works for both kinds of build.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static std::vector<uint8_t> mutate(std::vector<uint8_t> in, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> op(0, 5);
  int steps = 1 + static_cast<int>(rng() % 8);
  for (int s = 0; s < steps; ++s) {
    size_t n = in.size();
    switch (op(rng)) {
      case 0:  // flip a bit
        if (n) in[rng() % n] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // set a byte to an interesting value
        if (n) {
          static const uint8_t vals[] = {0, 1, 0x7f, 0x80, 0xff, ' ', '\n', ',', '|', '[', ']'};
          in[rng() % n] = vals[rng() % sizeof(vals)];
        }
        break;
      case 2:  // insert random bytes
        for (size_t k = 0, m = rng() % 8; k < m; ++k)
          in.insert(in.begin() + static_cast<long>(n ? rng() % (in.size() + 1) : 0),
                    static_cast<uint8_t>(rng()));
        break;
      case 3:  // delete a range
        if (n) {
          size_t at = rng() % n;
          size_t len = 1 + rng() % std::min<size_t>(16, n - at);
          in.erase(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + len));
        }
        break;
      case 4:  // truncate
        if (n) in.resize(rng() % n);
        break;
      case 5:  // overwrite a 32-bit field with a large value
        if (n >= 4) {
          size_t at = rng() % (n - 3);
          uint32_t v = (rng() & 1) ? 0xffffffffu : static_cast<uint32_t>(rng() % 70000);
          for (int k = 0; k < 4; ++k) in[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
        }
        break;
    }
  }
  return in;
}

int main(int argc, char** argv) {
  long runs = 10000;
  uint64_t seed = 1;
  std::vector<std::vector<uint8_t>> seeds;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-runs=", 6) == 0) {
      runs = std::atol(argv[i] + 6);
    } else if (std::strncmp(argv[i], "-seed=", 6) == 0) {
      seed = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (argv[i][0] != '-') {
      std::ifstream f(argv[i], std::ios::binary);
      if (!f) {
        std::fprintf(stderr, "cannot read %s\n", argv[i]);
        return 2;
      }
      seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  }
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  std::mt19937_64 rng(seed);
  for (long r = 0; r < runs; ++r) {
    std::vector<uint8_t> input;
    if (!seeds.empty() && (rng() % 8) != 0) {
      input = mutate(seeds[rng() % seeds.size()], rng);
    } else {
      input.resize(rng() % 512);
      for (auto& b : input) b = static_cast<uint8_t>(rng());
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%ld runs, %zu seeds: no fault\n", runs, seeds.size());
  return 0;
}
