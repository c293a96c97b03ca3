#include "webserver/server_state.h"

#include <malloc.h>

namespace webserver::detail {

void ServerState::trimHeap() {
  (void)pool->submit([] { (void)::malloc_trim(0); });
}

}  // namespace webserver::detail
