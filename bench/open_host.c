/* Opens an archive through the library's exports, as a host does, several
 * times, and prints the entry count and the best opening time:
 *
 *   open_host ARCHIVE [REPETITIONS]   ->   "entries 200000 best_ms 41.250"
 *
 * Built natively against libKelo.so and, in the Windows build, against
 * Kelo.dll (run under Wine there). bench/open_bench.py drives it. */
#include <stdio.h>
#include <stdlib.h>

#include "kelo.h"

#ifdef _WIN32
#include <windows.h>
static double NowMs(void) {
  LARGE_INTEGER frequency, counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  return (double)counter.QuadPart * 1000.0 / (double)frequency.QuadPart;
}
#else
#include <time.h>
static double NowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec * 1000.0 + (double)now.tv_nsec / 1e6;
}
#endif

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: open_host ARCHIVE [REPETITIONS]\n");
    return 2;
  }
  const int repetitions = argc > 2 ? atoi(argv[2]) : 5;
  double best = -1.0;
  for (int i = 0; i < repetitions; ++i) {
    const double start = NowMs();
    const int32_t result = zOpenZipFile(argv[1]);
    const double elapsed = NowMs() - start;
    if (result != 0) {
      fprintf(stderr, "%s\n", zGetLastErrorAsText());
      return 1;
    }
    if (best < 0.0 || elapsed < best) best = elapsed;
  }
  printf("entries %ld best_ms %.3f\n", (long)zGetTotalFiles(), best);
  return 0;
}
