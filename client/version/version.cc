#include "client/version/version.h"
