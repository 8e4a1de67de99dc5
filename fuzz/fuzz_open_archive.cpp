// Arbitrary bytes as an archive: open it, query every entry, select some,
// and test-extract all and the selected ones. Nothing may crash, read or
// write outside its buffers, or hang.
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "context/context.h"
#include "kelo.h"

namespace {
std::string archivePath;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kelo::Startup();  // what loading the library does
  archivePath = "/tmp/kelo-fuzz-open-" + std::to_string(static_cast<long>(getpid())) + ".zip";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(archivePath.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  if (zOpenZipFile(archivePath.c_str()) == 0) {
    const int32_t count = zGetTotalFiles();
    for (int32_t i = 0; i < count; ++i) {
      volatile std::size_t sink = std::string(zGetFilePath(i)).size() +
                                  std::string(zGetFileName(i)).size() +
                                  std::string(zGetFileExt(i)).size();
      (void)sink;
      (void)zGetFileSize(i);
      (void)zGetCompressedFileSize(i);
      (void)zGetFileDate(i);
      (void)zGetFileTime(i);
      (void)zFileIsEncrypted(i);
      zSelectFile(i, i % 2);
    }
    (void)zGetSelectedBytes();
    zExtractAll("", "", 0, 1, 1, nullptr);
    zExtractSelected("", "password", 0, 0, 1, nullptr);
    for (int32_t i = 0; *zGetLastOperResult(i) != '\0'; ++i) {
    }
  }
  (void)zGetLastErrorAsText();
  zCloseZipFile();
  return 0;
}
