// GetLogicalProcessorInformation's records and what the core reads of them.
#pragma once

#include <windows.h>

#include <vector>

#include "platform/windows/system_info.h"

namespace tovra {
namespace platform {
namespace windows {

// The records of this machine; empty when the call fails.
std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> logicalProcessorRecords();
// One physical core per core record, capped at hardwareThreads; 0 without records.
int countPhysicalCores(const std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION>& records, unsigned hardwareThreads);
// Size of the first data or unified cache record of each level; 0 where none.
CacheSizes cacheSizes(const std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION>& records);

}  // namespace windows
}  // namespace platform
}  // namespace tovra
