#include "core/util/time_utils.h"

#include <unistd.h>

namespace mervo {
namespace detail {

int GetPid() { return static_cast<int>(::getpid()); }

}  // namespace detail
}  // namespace mervo
