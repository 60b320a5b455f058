/*
 * Returns the client version as the MERVO_CLIENT_VERSION macro gives it.
 */
#include "core/build_info.h"

namespace mervo {

const char* clientVersion() { return MERVO_CLIENT_VERSION; }

}  // namespace mervo
