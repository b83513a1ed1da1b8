// telvane.h compiles alone as C++, warning-free.
#include <telvane/telvane.h>

telvane_status header_alone_as_cxx() { return TELVANE_OK; }
