// The process-wide list of execution environments: the plain CPU, then one
// entry per usable BLAS module, per accelerator device entry and per remote
// node. Built once, by the first caller; an id is the position in the list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/tovra.h"


namespace tovra {
namespace Util {

enum EnvironmentSubType : int32_t {
    ENV_SUB_TYPE_CPU = 0,
    ENV_SUB_TYPE_BLAS = 1,
    ENV_SUB_TYPE_DNN_ACCELERATOR = 2,
    ENV_SUB_TYPE_REMOTE = 3,
};

// How an instance binds an environment; keeps the record's name alive.
struct EnvironmentDetail {
    int16_t id = 0;
    EnvironmentSubType sub_type = ENV_SUB_TYPE_CPU;
    std::string module;
    std::string device;
    std::shared_ptr<char> name;
};

class Environment {
public:
    Environment();
    virtual ~Environment();
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    static Environment& getInstance();

    void initList();
    void addEnv(short id, int type, EnvironmentSubType sub, std::string name, std::string module,
                std::string device, int backend, int props);
    std::vector<std::shared_ptr<_TOVRAEnvironment>> getList();
    int getLength();
    // Lookups take the id at full width: an id beyond the 16 bits of the
    // list must not wrap onto an existing entry.
    std::shared_ptr<_TOVRAEnvironment> getEnv(int id) const;
    std::shared_ptr<EnvironmentDetail> getDetail(int id) const;
    short getDefaultEnvID() const { return default_id; }
    // A requested id: -1 stands for the default; anything outside
    // [-1, count) is refused with TovraInvalidArgment ("env id invalid.").
    int resolveEnvID(int requested);

private:
    short default_id = 0;
    std::vector<std::shared_ptr<_TOVRAEnvironment>> envs;
    std::vector<std::shared_ptr<EnvironmentDetail>> details;
    int32_t count = 0;
};

}  // namespace Util
}  // namespace tovra
