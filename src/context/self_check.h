// Internal invariants, checked in builds with ZIP_SELF_CHECK (the sanitizer
// and fuzz builds) and compiled out otherwise. Never on a path that input
// data can make fail: a failed check is a fault of the library itself.
#pragma once

#ifdef ZIP_SELF_CHECK
#include <cstdio>
#include <cstdlib>
#define KELO_SELF_CHECK(condition)                                                        \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "%s:%d: self-check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)
#else
#define KELO_SELF_CHECK(condition) \
  do {                             \
  } while (0)
#endif
