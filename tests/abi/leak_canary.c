/* Leaks on purpose: the sanitizer build's test passes only when LeakSanitizer
 * reports it, which proves leak detection is really on for the test suite. */
#include <stdlib.h>

void *volatile quarvel_canary_sink;

__attribute__((noinline)) static void leak(int i) { quarvel_canary_sink = malloc(64 + (size_t)i); }

int main(void) {
    for (int i = 0; i < 16; ++i) leak(i);
    quarvel_canary_sink = NULL;
    return 0;
}
