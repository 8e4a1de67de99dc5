/* A host that knows its files already and writes them through a writer of
 * the handle interface: kelo_writer_add_file for each item of a list, one
 * commit, nothing else. The yardstick of the folder walk of `kelo add`,
 * which writes a new archive the same way (bench/vs_zip_tree.py gives both
 * the same files; against queue_host it shows what the writer's calls cost
 * beside the addition queue's):
 *
 *   writer_host ARCHIVE LIST LEVEL
 *
 * LIST is queue_host's: one item a line, "SOURCE<TAB>STORED", '\' or '/'
 * separators, a folder's name ending with one. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_archive.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: writer_host ARCHIVE LIST LEVEL\n");
    return 2;
  }
  FILE* list = fopen(argv[2], "rb");
  if (list == NULL) {
    perror(argv[2]);
    return 2;
  }
  fseek(list, 0, SEEK_END);
  const long size = ftell(list);
  fseek(list, 0, SEEK_SET);
  char* text = malloc((size_t)size + 1);
  if (text == NULL || fread(text, 1, (size_t)size, list) != (size_t)size) return 2;
  fclose(list);
  text[size] = '\0';

  kelo_writer* writer = NULL;
  if (kelo_writer_open(argv[1], &writer) != KELO_OK) {
    fprintf(stderr, "%s\n", kelo_last_detail());
    return 1;
  }
  kelo_add_options options;
  kelo_add_options_init(&options);
  options.level = atoi(argv[3]);
  long added = 0;
  for (char* line = text; *line != '\0';) {
    char* end = strchr(line, '\n');
    if (end != NULL) *end = '\0';
    char* tab = strchr(line, '\t');
    if (tab != NULL) {
      *tab = '\0';
      if (kelo_writer_add_file(writer, line, tab + 1, &options) == KELO_OK) ++added;
    }
    if (end == NULL) break;
    line = end + 1;
  }
  if (kelo_writer_commit(writer, NULL, NULL) != KELO_OK) {
    fprintf(stderr, "%s\n", kelo_writer_detail(writer));
    kelo_writer_discard(writer);
    return 1;
  }
  kelo_writer_discard(writer);
  printf("added %ld\n", added);
  free(text);
  return 0;
}
