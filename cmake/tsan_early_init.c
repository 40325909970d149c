/* Preloaded ahead of the shared TSan runtime into a program that does not
 * carry the runtime itself (Node.js, for the TSan build of the addon): starts
 * the runtime before the first call it intercepts.
 *
 * The runtime starts from an instrumented module's constructor, and the
 * loader runs libstdc++'s constructor before that: its registration of an
 * exit handler reaches the runtime's interceptor while the interceptor's
 * pointer to the real function is still null, and the process dies before
 * main. This definition comes first in the symbol lookup, starts the runtime
 * on that first call and hands every call on to the next definition: the
 * runtime's interceptor.
 *
 * Once the runtime runs, the preload has done its work: its entries leave
 * LD_PRELOAD, so that the processes this one starts (the runtime's
 * symbolizer, which dies with the runtime preloaded; the local file server,
 * which carries its own copy of the runtime) start without them.
 *
 * Not instrumented itself.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

void __tsan_init(void) __attribute__((weak));

typedef int (*cxa_atexit_function)(void (*)(void *), void *, void *);

/* Drops the LD_PRELOAD entries whose file name holds "tsan" (the runtime and
 * this library); keeps the rest. */
static void drop_runtime_preload(void) {
  const char *preload = getenv("LD_PRELOAD");
  if (preload == NULL) return;
  size_t length = strlen(preload);
  char *kept = malloc(length + 1);
  char *entries = strdup(preload);
  if (kept == NULL || entries == NULL) {
    free(kept);
    free(entries);
    return;
  }
  kept[0] = '\0';
  char *state = NULL;
  for (char *entry = strtok_r(entries, ": ", &state); entry != NULL; entry = strtok_r(NULL, ": ", &state)) {
    const char *slash = strrchr(entry, '/');
    if (strstr(slash != NULL ? slash + 1 : entry, "tsan") != NULL) continue;
    if (kept[0] != '\0') strcat(kept, ":");
    strcat(kept, entry);
  }
  if (kept[0] == '\0') {
    unsetenv("LD_PRELOAD");
  } else {
    setenv("LD_PRELOAD", kept, 1);
  }
  free(kept);
  free(entries);
}

int __cxa_atexit(void (*function)(void *), void *argument, void *dso_handle) {
  /* Only the loader's thread runs before main, and __tsan_init runs once. */
  static cxa_atexit_function next = NULL;
  if (next == NULL) {
    if (__tsan_init != NULL) {
      __tsan_init();
      drop_runtime_preload();
    }
    next = (cxa_atexit_function)dlsym(RTLD_NEXT, "__cxa_atexit");
  }
  return next(function, argument, dso_handle);
}
