/* A host that writes encrypted archives through the library as any program
 * would (the shared library or Kelo.dll): with the exports (zSetEncryption,
 * then zCreateNewZip, zOrderFile and zCompressFiles) and with the writer
 * handles (kelo_writer_* with each AES kind). tests/tools/aes_written_test.py
 * runs it, natively or under Wine, and reads what it wrote with 7-Zip,
 * bsdtar and unzip.
 *
 * Usage: aes_host FOLDER   (an empty folder)
 * Writes FOLDER/src/NAME (the sources), the archives, and FOLDER/manifest.txt,
 * one line per archive: "ARCHIVE CIPHER LEVEL PASSWORD", CIPHER one of
 * zipcrypto, aes128, aes192, aes256. Exit status 0, or 1 after naming what
 * failed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelo.h"
#include "kelo_archive.h"

#ifdef _WIN32
#include <direct.h>
#define MAKE_FOLDER(path) _mkdir(path)
#else
#include <sys/stat.h>
#define MAKE_FOLDER(path) mkdir(path, 0755)
#endif

enum { kSources = 8 };
static const char* const kNames[kSources] = {"s0.bin",   "s1.bin",    "s19.txt",  "s20.txt",
                                             "s21.txt",  "words.txt", "noise.bin", "large.bin"};
static const size_t kSizes[kSources] = {0, 1, 19, 20, 21, 150000, 200000, 3u << 20};

static char folder[1024];
static FILE* manifest;
static int failures;

static void Failed(const char* what, const char* detail) {
  printf("aes_host: %s: %s\n", what, detail);
  ++failures;
}

static void PathOf(char* out, size_t size, const char* a, const char* b) {
  snprintf(out, size, "%s/%s%s", folder, a, b);
}

/* Text of a small vocabulary (it compresses) for the text sources, noise
 * for the others; the large source has both halves. */
static void Fill(unsigned char* data, size_t size, unsigned seed, int text) {
  static const char* const kWords[] = {"salt ", "key ", "counter ", "block ", "\n", "code "};
  unsigned state = seed;
  size_t at = 0;
  while (at < size) {
    state = state * 1103515245u + 12345u;
    if (text && (at < size / 2 || size < (1u << 20))) {
      const char* word = kWords[(state >> 16) % 6];
      while (*word != '\0' && at < size) data[at++] = (unsigned char)*word++;
    } else {
      data[at++] = (unsigned char)(state >> 23);
    }
  }
}

static void WriteSources(void) {
  char path[1200];
  PathOf(path, sizeof path, "src", "");
  MAKE_FOLDER(path);
  for (int i = 0; i < kSources; ++i) {
    unsigned char* data = malloc(kSizes[i] + 1);
    Fill(data, kSizes[i], (unsigned)i + 1, strstr(kNames[i], ".bin") == NULL || i == 7);
    PathOf(path, sizeof path, "src/", kNames[i]);
    FILE* f = fopen(path, "wb");
    if (f == NULL || fwrite(data, 1, kSizes[i], f) != kSizes[i] || fclose(f) != 0) {
      Failed("cannot write", path);
    }
    free(data);
  }
}

/* A build of every source through the exports. */
static void BuildWithExports(const char* archive, const char* cipher, int level,
                             const char* password) {
  char path[1200], source[1200];
  PathOf(path, sizeof path, archive, "");
  if (zCreateNewZip(path) != 0) Failed(archive, zGetLastErrorAsText());
  for (int i = 0; i < kSources; ++i) {
    PathOf(source, sizeof source, "src/", kNames[i]);
    if (zOrderFile(source, kNames[i], 0) != 0) Failed("zOrderFile", kNames[i]);
  }
  if (zCompressFiles(password, level, 0, NULL) != 0) Failed(archive, zGetLastErrorAsText());
  zCloseZipFile();
  fprintf(manifest, "%s %s %d %s\n", archive, cipher, level, password);
}

/* A build of every source through the writer handles: from their files
 * into a file writer, or from memory into a memory writer whose bytes the
 * host then writes. */
static void BuildWithHandles(const char* archive, const char* cipher, int32_t encryption,
                             int level, const char* password, int fromMemory) {
  char path[1200], source[1200];
  PathOf(path, sizeof path, archive, "");
  kelo_writer* writer = NULL;
  kelo_status status = fromMemory ? kelo_writer_open_memory(&writer)
                                  : kelo_writer_open(path, &writer);
  if (status != KELO_OK) {
    Failed(archive, kelo_last_detail());
    return;
  }
  kelo_add_options options;
  kelo_add_options_init(&options);
  options.level = level;
  options.encryption = encryption;
  options.password = password;
  for (int i = 0; i < kSources && status == KELO_OK; ++i) {
    if (fromMemory) {
      unsigned char* data = malloc(kSizes[i] + 1);
      Fill(data, kSizes[i], (unsigned)i + 1, strstr(kNames[i], ".bin") == NULL || i == 7);
      status = kelo_writer_add_memory(writer, kNames[i], data, kSizes[i], &options);
      free(data);
    } else {
      PathOf(source, sizeof source, "src/", kNames[i]);
      status = kelo_writer_add_file(writer, source, kNames[i], &options);
    }
    if (status != KELO_OK) Failed(kNames[i], kelo_writer_detail(writer));
  }
  const void* bytes = NULL;
  uint64_t size = 0;
  if (kelo_writer_commit(writer, fromMemory ? &bytes : NULL, fromMemory ? &size : NULL) !=
      KELO_OK) {
    Failed(archive, kelo_writer_detail(writer));
  } else if (fromMemory) {
    FILE* f = fopen(path, "wb");
    if (f == NULL || fwrite(bytes, 1, (size_t)size, f) != (size_t)size || fclose(f) != 0) {
      Failed("cannot write", path);
    }
  }
  kelo_writer_discard(writer);
  fprintf(manifest, "%s %s %d %s\n", archive, cipher, level, password);
}

int main(int argc, char** argv) {
  if (argc != 2 || strlen(argv[1]) > 900) {
    printf("usage: aes_host FOLDER\n");
    return 2;
  }
  strcpy(folder, argv[1]);
  char path[1200];
  PathOf(path, sizeof path, "manifest.txt", "");
  manifest = fopen(path, "w");
  if (manifest == NULL) {
    printf("aes_host: cannot write %s\n", path);
    return 1;
  }
  WriteSources();

  /* A fresh library: the traditional cipher. */
  BuildWithExports("exports-default.zip", "zipcrypto", 2, "traditional-pw");
  static const struct {
    int32_t cipher;
    const char* name;
  } kCiphers[] = {{KELO_CIPHER_AES128, "aes128"},
                  {KELO_CIPHER_AES192, "aes192"},
                  {KELO_CIPHER_AES256, "aes256"}};
  for (int k = 0; k < 3; ++k) {
    if (zSetEncryption(kCiphers[k].cipher) != 0) Failed("zSetEncryption", zGetLastErrorAsText());
    for (int level = 0; level <= 2; level += 2) {
      char archive[64], password[64];
      snprintf(archive, sizeof archive, "exports-%s-l%d.zip", kCiphers[k].name, level);
      snprintf(password, sizeof password, "pw-%s-%d", kCiphers[k].name, level);
      BuildWithExports(archive, kCiphers[k].name, level, password);
    }
  }
  /* A value that names no cipher changes nothing; the traditional cipher
   * comes back when it is chosen. */
  if (zSetEncryption(0) != KELO_FAILED || strcmp(zGetLastErrorAsText(), "Unknown cipher 0 !") != 0) {
    Failed("zSetEncryption(0)", zGetLastErrorAsText());
  }
  BuildWithExports("exports-still-aes256.zip", "aes256", 1, "still-256");
  if (zSetEncryption(KELO_CIPHER_TRADITIONAL) != 0) {
    Failed("zSetEncryption", zGetLastErrorAsText());
  }
  BuildWithExports("exports-back.zip", "zipcrypto", 1, "back-to-traditional");

  BuildWithHandles("handles-aes128.zip", "aes128", KELO_ENCRYPTION_AES128, 1, "h-128", 0);
  BuildWithHandles("handles-aes192.zip", "aes192", KELO_ENCRYPTION_AES192, 3, "h-192", 0);
  BuildWithHandles("handles-aes256.zip", "aes256", KELO_ENCRYPTION_AES256, 0, "h-256", 0);
  BuildWithHandles("memory-aes256.zip", "aes256", KELO_ENCRYPTION_AES256, 2, "m-256", 1);
  BuildWithHandles("handles-zipcrypto.zip", "zipcrypto", KELO_ENCRYPTION_ZIPCRYPTO, 2, "h-zc", 0);

  if (fclose(manifest) != 0) Failed("cannot write", "manifest.txt");
  if (failures == 0) printf("aes_host: every archive written\n");
  return failures == 0 ? 0 : 1;
}
