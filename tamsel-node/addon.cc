// Module registration of the addon: the exports and nothing else runs at load.
#include <napi.h>

#include <cstdint>

namespace tamsel_node {

// Largest read a single `readInode` call may ask for.
inline constexpr std::uint32_t MAXIMUM_READ_SIZE = 1048576;

}  // namespace tamsel_node

namespace {

Napi::Object init_module(Napi::Env env, Napi::Object exports) {
  exports.DefineProperty(Napi::PropertyDescriptor::Value(
      "MAXIMUM_READ_SIZE", Napi::Number::New(env, tamsel_node::MAXIMUM_READ_SIZE), napi_enumerable));
  return exports;
}

}  // namespace

NODE_API_MODULE(tamsel_node, init_module)
