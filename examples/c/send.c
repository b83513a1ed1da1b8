/* send ADDRESS N: sends streams 1 to N to the channel at ADDRESS through
 * the C face. Stream k carries k mod 100 + 1 values, value i being
 * k + i/1000, with text "c" and value 0.5. When the library refuses, this
 * program prints the library's message and returns 2 by itself: the
 * library never ends it. */
#include <stdio.h>
#include <stdlib.h>

#include <telvane/telvane.h>

enum { kMostValues = 100, kOpenMilliseconds = 10000, kCloseMilliseconds = 30000 };

static int refused(void) {
  fprintf(stderr, "%s\n", telvane_last_error());
  return 2;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: send ADDRESS N\n");
    return 1;
  }
  const long n = strtol(argv[2], NULL, 10);
  telvane_sender sender = 0;
  if (telvane_open_sender(argv[1], NULL, NULL, kOpenMilliseconds, &sender) != TELVANE_OK) {
    return refused();
  }
  double values[kMostValues];
  for (long k = 1; k <= n; ++k) {
    const int count = (int)(k % 100) + 1;
    for (int i = 0; i < count; ++i) values[i] = (double)k + i / 1000.0;
    if (telvane_send(sender, (int32_t)k, "c", 0.5, values, count, -1) != TELVANE_OK) {
      const int status = refused();
      telvane_close_sender(sender, kCloseMilliseconds, NULL);
      return status;
    }
  }
  int64_t left = 0;
  if (telvane_close_sender(sender, kCloseMilliseconds, &left) != TELVANE_OK) return refused();
  if (left > 0)
    fprintf(stderr, "%lld streams wait in the outbox for the next sender\n", (long long)left);
  return 0;
}
