/*
 * kelo_consumer ARCHIVE: a host built against an installed Kelo, the way a
 * user's own program is. Lists the entries of ARCHIVE through the exports of
 * kelo.h, one stored name a line, then their number; then the same through
 * the handle interface of kelo_archive.h, with 64-bit sizes, and the text of
 * its entry readme.txt read into memory.
 *
 * Exit status: 0 listed, 1 the archive did not open or an entry not read,
 * 2 a usage error.
 */
#include <stdio.h>
#include <stdlib.h>

#include "kelo.h"
#include "kelo_archive.h"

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

  kelo_archive* archive = NULL;
  if (kelo_open(argv[1], &archive) != KELO_OK) {
    fprintf(stderr, "kelo_consumer: %s\n", kelo_last_detail());
    return 1;
  }
  printf("kelo_archive: %llu entries\n", (unsigned long long)kelo_entry_count(archive));
  for (uint64_t i = 0; i < kelo_entry_count(archive); ++i) {
    kelo_entry_info_t info;
    if (kelo_entry_info(archive, i, &info) != KELO_OK) return 1;
    printf("%s %llu\n", info.name, (unsigned long long)info.uncompressed_size);
  }
  uint64_t index = 0;
  kelo_entry_info_t readme;
  if (kelo_locate(archive, "readme.txt", &index) != KELO_OK ||
      kelo_entry_info(archive, index, &readme) != KELO_OK) {
    fprintf(stderr, "kelo_consumer: %s\n", kelo_archive_detail(archive));
    return 1;
  }
  char* text = malloc((size_t)readme.uncompressed_size + 1);
  const kelo_status status =
      text != NULL ? kelo_read(archive, index, NULL, text, readme.uncompressed_size)
                   : KELO_ERROR_NO_MEMORY;
  if (status != KELO_OK) {
    fprintf(stderr, "kelo_consumer: %s: %s\n", kelo_status_text(status),
            kelo_archive_detail(archive));
    return 1;
  }
  text[readme.uncompressed_size] = '\0';
  printf("readme.txt says: %s", text);
  free(text);
  kelo_close(archive);
  return 0;
}
