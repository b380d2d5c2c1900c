#include <pthread.h>

#include <string>

#include "veltrane/platform/thread.h"

namespace veltrane::platform {

void name_current_thread(std::string_view name) {
  // The kernel keeps 15 bytes and a NUL; a longer name is refused whole, so cut it here, never
  // inside a character.
  std::size_t n = name.size() < 15 ? name.size() : 15;
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  std::string cut(name.substr(0, n));
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace veltrane::platform
