/*
 * kelo_consumer ARCHIVE: a host built against an installed Kelo, the way a
 * user's own program is. Lists the entries of ARCHIVE through the exports of
 * kelo.h, one stored name a line, then their number; then the same through
 * the handle interface of kelo_archive.h, with 64-bit sizes, and the text of
 * its entry readme.txt read into memory; then an archive built in memory
 * from copies of its entries (all but docs/notes.txt) and one added, whose
 * names it prints.
 *
 * Exit status: 0 listed, 1 the archive did not open or an entry not read,
 * 2 a usage error.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

  /* An archive built in memory: the entries copied, but docs/notes.txt, and
   * one added; then opened from its bytes. */
  kelo_writer* writer = NULL;
  if (kelo_writer_open_memory(&writer) != KELO_OK) return 1;
  for (uint64_t i = 0; i < kelo_entry_count(archive); ++i) {
    kelo_entry_info_t info;
    if (kelo_entry_info(archive, i, &info) != KELO_OK) return 1;
    if (strcmp(info.name, "docs/notes.txt") != 0 && kelo_writer_copy_entry(writer, archive, i) != KELO_OK) {
      fprintf(stderr, "kelo_consumer: %s\n", kelo_writer_detail(writer));
      return 1;
    }
  }
  kelo_close(archive); /* the writer holds it until it is discarded */
  kelo_add_options options;
  kelo_add_options_init(&options);
  const void* bytes = NULL;
  uint64_t size = 0;
  if (kelo_writer_add_memory(writer, "added.txt", "added\n", 6, &options) != KELO_OK ||
      kelo_writer_commit(writer, &bytes, &size) != KELO_OK) {
    fprintf(stderr, "kelo_consumer: %s\n", kelo_writer_detail(writer));
    return 1;
  }
  kelo_archive* written = NULL;
  if (kelo_open_memory(bytes, size, &written) != KELO_OK) return 1;
  printf("written:");
  for (uint64_t i = 0; i < kelo_entry_count(written); ++i) {
    kelo_entry_info_t info;
    if (kelo_entry_info(written, i, &info) != KELO_OK) return 1;
    printf(" %s", info.name);
  }
  printf("\n");
  kelo_close(written);
  kelo_writer_discard(writer);
  return 0;
}
