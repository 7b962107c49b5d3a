// Opens a named file as a shared standard stream, with uniform errors.
#pragma once

#include <fstream>
#include <ios>
#include <memory>
#include <string>

namespace tovra {
namespace Util {

class FileUtilBase {
public:
    virtual ~FileUtilBase();
};

// Instantiated for std::string and std::wstring paths; the wide form refuses
// every operation on this platform.
template <class PathString>
class FileUtil : public FileUtilBase {
public:
    explicit FileUtil(PathString path);
    ~FileUtil() override;

    virtual std::shared_ptr<std::fstream> open(std::ios_base::openmode mode);
    virtual std::shared_ptr<std::ifstream> openRead(std::ios_base::openmode mode);
    virtual std::shared_ptr<std::ofstream> openWrite(std::ios_base::openmode mode);
    virtual std::shared_ptr<std::string> readAll();
    // Failed writes are not reported.
    virtual void writeAll(std::string& data);

private:
    PathString path_;
};

extern template class FileUtil<std::string>;
extern template class FileUtil<std::wstring>;

}  // namespace Util
}  // namespace tovra
