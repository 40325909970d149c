#include "common/sync/async_lock.h"

// AsyncMutex is a template; this unit checks that its header stands alone.
