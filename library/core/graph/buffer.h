// The storage behind blob views; declared with the views' other types.
#pragma once

#include "core/graph/blob/buffer.h"
