/* take ADDRESS N [NAME]: takes N streams from the channel at ADDRESS (as
 * the reader NAME) through the C face and prints "ID COUNT FIRST-VALUE" for
 * each. When the library refuses (a bad address, no server within the
 * time-out), this program prints the library's message and returns 2 by
 * itself: the library never ends it. */
#include <stdio.h>
#include <stdlib.h>

#include <telvane/telvane.h>

enum { kMostValues = 65536, kMostText = 65537, kOpenMilliseconds = 10000 };

static double values[kMostValues];
static char text[kMostText];

static int refused(void) {
  fprintf(stderr, "%s\n", telvane_last_error());
  return 2;
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: take ADDRESS N [NAME]\n");
    return 1;
  }
  const long n = strtol(argv[2], NULL, 10);
  telvane_reader reader = 0;
  if (telvane_open_reader(argv[1], argc == 4 ? argv[3] : NULL, NULL, NULL, kOpenMilliseconds,
                          &reader) != TELVANE_OK) {
    return refused();
  }
  for (long k = 0; k < n; ++k) {
    int32_t id = 0;
    int32_t count = 0;
    int32_t text_bytes = 0;
    double value = 0.0;
    if (telvane_take(reader, -1, &id, &value, values, kMostValues, &count, text, kMostText,
                     &text_bytes) != TELVANE_OK) {
      const int status = refused();
      telvane_close_reader(reader);
      return status;
    }
    if (count > 0) {
      printf("%d %d %g\n", (int)id, (int)count, values[0]);
    } else {
      printf("%d 0 -\n", (int)id);
    }
  }
  if (telvane_close_reader(reader) != TELVANE_OK) return refused();
  return 0;
}
