// ISA-L's gzip, opened the first time a session's files are compressed or a
// report inflates one: a program whose files never rotate never loads it, and
// one on a machine without it falls back to zlib.
#pragma once

#include <isa-l/igzip_lib.h>

namespace mervo::core {

struct IsalCalls {
    void (*deflate_init)(isal_zstream*) = nullptr;
    int (*deflate)(isal_zstream*) = nullptr;
    void (*inflate_init)(inflate_state*) = nullptr;
    int (*inflate)(inflate_state*) = nullptr;
};

// Null entries when libisal.so.2 (or one of these calls) is not there.
const IsalCalls& Isal();

}  // namespace mervo::core
