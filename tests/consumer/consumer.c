/*
 * kelo_consumer ARCHIVE: a host built against an installed Kelo, the way a
 * user's own program is. Lists the entries of ARCHIVE, one stored name a line,
 * then their number.
 *
 * Exit status: 0 listed, 1 the archive did not open, 2 a usage error.
 */
#include <stdio.h>

#include "kelo.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: kelo_consumer ARCHIVE\n");
    return 2;
  }
  if (zOpenZipFile(argv[1]) != KELO_OK) {
    fprintf(stderr, "kelo_consumer: %s\n", zGetLastErrorAsText());
    return 1;
  }
  const int32_t count = zGetTotalFiles();
  for (int32_t i = 0; i < count; ++i) {
    printf("%s%s %d\n", zGetFilePath(i), zGetFileName(i), zGetFileSize(i));
  }
  printf("%d entries\n", count);
  zCloseZipFile();
  return 0;
}
