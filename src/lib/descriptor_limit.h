// The process's limit of open descriptors, raised at start from the desktop's usual soft value
// (often 1,024) to the hard one: the page server, the pipe for other programs, the webview and
// the calls all hold sockets and files, and a flood of local connections must not starve the
// rest. Call once, early, on the main thread.
#pragma once

#include <sys/resource.h>

namespace zorv_lib {

// The soft limit after the raise (unchanged when it cannot be raised).
rlim_t raise_descriptor_limit();

}  // namespace zorv_lib
