#include "api/task_handle.h"

namespace tovra {
namespace task {

NetworkCalls& networkCalls() {
    static NetworkCalls calls;
    return calls;
}

}  // namespace task
}  // namespace tovra
