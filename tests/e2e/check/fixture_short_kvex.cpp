// A libkvex.so.0 that lacks the session functions qrl_pac.so calls (it has
// only qrlIsSelfQuorrald): the loader then refuses the module with an
// unresolved symbol. For the check command's tests.
#include <stdint.h>

extern "C" __attribute__((visibility("default"))) int32_t
qrlIsSelfQuorrald(void) {
  return 0;
}
