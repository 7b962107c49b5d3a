// The object detector's handle and the decoders that turn its network's
// outputs into objects.
#pragma once

#include <cstdint>
#include <vector>

#include "api/task_handle.h"
#include "api/tovra.h"
#include "core/graph/layer/non_max_suppression_layer.h"

struct TOVRADetector {
    int32_t kind = tovra::task::kDetectorTag;
    TOVRANetwork* network = nullptr;
    uint32_t format = 0;
    uint32_t channel = 0;
    uint32_t range = 0;
    uint32_t algorithm = 0;
    uint32_t categoryCount = 0;
    // The caller's flags and kCpuPinPending.
    uint32_t flags = 0;
    uint32_t anchorCount = 0;
    uint32_t inputWidth = 416;
    uint32_t inputHeight = 416;
    bool inputShapeSet = false;
    // (width, height) pairs in grid cells.
    std::vector<float> anchors;
    std::vector<_TOVRADetectorObject> objects;
};

namespace tovra {
namespace task {

// Set until a compute succeeds: the evaluation layers of an in-model
// suppression network are still to be pinned to the CPU.
constexpr uint32_t kCpuPinPending = 0x40000000u;

using Rect = core::NonMaxSuppressionCore::Rect;

// One output of the network, in its storage or copied into buffer.
struct OutputData {
    const float* data = nullptr;
    _TOVRAShape shape{};
    std::vector<float> buffer;
    // Element count of shape in 64 bits.
    uint64_t count() const;
};

int ref_result_data(TOVRADetector* detector, const float** data, _TOVRAShape& shape, unsigned output_index);
int get_result_data(TOVRADetector* detector, std::vector<float>& buffer, _TOVRAShape& shape, unsigned output_index);
// Output output_index in place, or copied when in-place access answers -7.
// An output without elements reads as the all-zero shape with no data.
int fetch_output(TOVRADetector* detector, OutputData& out, unsigned output_index);

void boxes_to_object_list(const std::vector<Rect>& rects, const std::vector<float>& scores, unsigned class_index,
                          std::vector<_TOVRADetectorObject>& objects, float threshold, float iou);
void boxes_to_object_list(const std::vector<Rect>& rects, const std::vector<float>& scores,
                          const std::vector<uint32_t>& classes, std::vector<_TOVRADetectorObject>& objects,
                          float threshold, float iou);
void sort_object_list(std::vector<_TOVRADetectorObject>& objects);

int yolo_postprocess(TOVRADetector* detector, float threshold, float iou);
void yolov1_postprocess(std::vector<_TOVRADetectorObject>& objects, const float* data, _TOVRAShape shape,
                        int category_count, float threshold, float iou);
int yolov4_postprocess(TOVRADetector* detector, float threshold, float iou, unsigned width, unsigned height);
int yolox_postprocess(TOVRADetector* detector, float threshold, float iou, unsigned width, unsigned height);
int ssd_postprocess(TOVRADetector* detector, float threshold, float iou);

}  // namespace task
}  // namespace tovra
