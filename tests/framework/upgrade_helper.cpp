// Stand-ins for uploaded executables: how each answers "--version" is chosen
// when it is built (HELPER_MODE).
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  bool version = argc > 1 && std::strcmp(argv[1], "--version") == 0;
#if HELPER_MODE == 1  // a good build
  if (version) std::printf("9.9.9.9\n");
  return 0;
#elif HELPER_MODE == 2  // fails
  if (version) std::printf("broken\n");
  return 1;
#elif HELPER_MODE == 3  // says nothing
  return version ? 0 : 0;
#elif HELPER_MODE == 4  // never ends
  (void)version;
  for (;;) ::pause();
#elif HELPER_MODE == 5  // floods its output
  (void)version;
  static char line[4096];
  std::memset(line, 'x', sizeof line);
  for (;;) std::fwrite(line, 1, sizeof line, stdout);
#elif HELPER_MODE == 6  // answers slowly, then fails
  ::sleep(2);
  if (version) std::printf("slow\n");
  return 1;
#endif
}
