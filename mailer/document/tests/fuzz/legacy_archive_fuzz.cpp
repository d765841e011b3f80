// Feeds the legacy archive reader and the expander with arbitrary bytes.
// First byte: what to do with the rest (bit 0: read it as an archive, with
// the magic put in front; bit 1: expand it into an output whose length the
// next two bytes give; bit 2: compress it with the tests' compressor and
// check that it expands back).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "mailer/document/legacy_archive.h"
#include "mailer/document/tests/legacy_writer.h"

using namespace kv::mailer::document;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t mode = data[0];
  const size_t outLen = static_cast<size_t>(data[1] | (data[2] << 8));
  data += 3;
  size -= 3;

  if (mode & 1) {
    std::vector<uint8_t> file(kLegacyMagic.begin(), kLegacyMagic.end());
    file.insert(file.end(), data, data + size);
    LegacyLimits limits;
    limits.maxBodyBytes = 1 << 20;
    LegacyProject p;
    ReadLegacyArchive(file, &p, limits);
  }
  if (mode & 2) {
    // An exact-size copy, so that any read past the input is caught.
    std::unique_ptr<uint8_t[]> in(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(in.get(), data, size);
    std::vector<uint8_t> out(outLen, 0xEE);
    const int n = Expand(in.get(), size, out.data(), out.size());
    if (n > static_cast<int>(outLen)) abort();
    if (n >= 0)
      for (size_t i = static_cast<size_t>(n); i < out.size(); ++i)
        if (out[i] != 0) abort();
  }
  if ((mode & 4) && size <= 64) {  // the compressor is slow: keep the runs fast
    std::vector<uint8_t> plain(data, data + size);
    std::vector<uint8_t> packed = test::Compress(plain);
    std::vector<uint8_t> out(plain.size());
    if (Expand(packed.data(), packed.size(), out.data(), out.size()) != static_cast<int>(plain.size())) abort();
    if (out != plain) abort();
  }
  return 0;
}
