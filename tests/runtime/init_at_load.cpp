// A tool put into programs by LD_PRELOAD, the common way: a session starts
// when the library loads, in whatever program it is loaded into, with its log
// files named for that program and its settings from the environment.

#include <errno.h>

#include "mervo/mervo.h"

__attribute__((constructor)) static void StartSessionAtLoad() {
    mervo::InitOptions o;
    o.app_name = program_invocation_short_name;
    (void)mervo::init(o);
}
