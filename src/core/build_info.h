#pragma once

namespace mervo {

// The client's own version, as sent to the backend and written into logs.
const char* clientVersion();

}  // namespace mervo
