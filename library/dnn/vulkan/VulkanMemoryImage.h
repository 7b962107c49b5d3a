// Graphics-interop image transfers of a device tensor: the kernels that load
// an application's rgba32f storage image into the tensor (nearest sampling,
// channel order, value range or equalised gray) and write up to four of its
// planes into an image, and the checks that refuse an unfit image or tensor
// before anything is built.
#pragma once

#include <cstdint>
#include <string>

#include "api/tovra.h"
#include "dnn/dnn_shape.h"

namespace tovra {
namespace dnn {
namespace vulkan {

extern const char* const load_from_image_kernel;
extern const char* const dump_to_image_kernel;

// The tensor plane an image is loaded onto: H rows of W pixels.
struct ImagePlane {
    uint32_t height;
    uint32_t width;
    uint64_t pixels() const { return static_cast<uint64_t>(height) * width; }
};

// Throws TovraDnnError for codes outside the tables, an empty image, a
// tensor without elements, or a format with more channels than the tensor.
ImagePlane check_image_load(const TOVRAGraphicsInteropVulkanImage& image, const _DnnShape& shape);
// Throws TovraDnnError for a tensor without elements or an image smaller
// than its plane.
void check_image_dump(const TOVRAGraphicsInteropVulkanImage& image, const _DnnShape& shape);

// The templates with every placeholder but the type macros filled, for a
// launch of groups work groups of size invocations.
std::string fill_load_from_image_kernel(const TOVRAGraphicsInteropVulkanImage& image, const _DnnShape& shape,
                                        uint64_t size, uint64_t groups);
std::string fill_dump_to_image_kernel(const _DnnShape& shape, uint64_t size, uint64_t groups);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
