#include "core/runtime.h"

namespace mervo {

std::string g_logBasePath;

}  // namespace mervo
