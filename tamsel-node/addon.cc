// Module registration of the addon: the exports and nothing else run at load.
#include <node_api.h>

#include "tamsel-node/client/module.h"

NAPI_MODULE_INIT() { return tamsel_node::client::init_module(env, exports); }
