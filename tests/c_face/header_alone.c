/* telvane.h compiles alone as C99, warning-free. */
#include <telvane/telvane.h>

telvane_status header_alone_as_c(void) { return TELVANE_OK; }
