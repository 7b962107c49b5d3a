/* Public C interface of libtovra. */
#ifndef TOVRA_H
#define TOVRA_H

#include <stddef.h>
#include <wchar.h>

#if defined(_WIN32)
#if defined(TOVRA_BUILDING_CORE)
#define TOVRA_API __declspec(dllexport)
#else
#define TOVRA_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define TOVRA_API __attribute__((visibility("default")))
#else
#define TOVRA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes: 0 success, negative failure. */
#define TOVRA_SUCCESS 0
#define TOVRA_INVALID_ARGUMENT (-1)
#define TOVRA_ERROR_FILE_API (-2)
#define TOVRA_INVALID_VERSION (-3)
#define TOVRA_BROKEN_FILE (-4)
#define TOVRA_MEMORY_INSUFFICIENT (-5)
#define TOVRA_THREAD_ERROR (-6)
#define TOVRA_INVALID_STATE (-7)
#define TOVRA_UNSUPPORTED_NETWORK (-9)
#define TOVRA_INVALID_LAYER (-10)
#define TOVRA_INVALID_PARAMETER_INFO_FILE (-11)
#define TOVRA_NOT_FOUND (-12)
#define TOVRA_GPU_UNSUPPORTED_LAYER (-13)
#define TOVRA_GPU_INTERNAL_ERROR (-14)
#define TOVRA_UNIMPLEMENTED (-15)
#define TOVRA_PERMISSION_DENIED (-16)
#define TOVRA_UNSETTLED_SHAPE (-18)
#define TOVRA_DATA_REMOVED (-19)
#define TOVRA_NDIMENSION_SHAPE (-23)
#define TOVRA_OTHER_ERROR (-128)

/* Opaque network handle. */
typedef struct TOVRANetwork TOVRANetwork;

/* A tensor shape of at most four axes, x innermost (shape version 1). */
typedef struct _TOVRAShape {
    unsigned int x;   /* innermost axis */
    unsigned int y;   /* second axis from the inside */
    unsigned int z;   /* third axis from the inside */
    unsigned int w;   /* fourth axis; filled from a shape, the product of all outer axes */
    unsigned int dim; /* number of axes */
} _TOVRAShape;

/* An execution environment (record versions 1 and 2); owned by the library. */
typedef struct _TOVRAEnvironment {
    int id;           /* the value tovraCreate takes; 0 is the plain CPU */
    int type;
    const char* name; /* valid until process exit */
    int backend;
    int props;
} _TOVRAEnvironment;

/* A GPU-side object of the application, passed on to the back-end module. */
typedef struct TOVRAGraphicsInteropDesc {
    int type;   /* graphics API of the data */
    void* data; /* API-specific data */
} TOVRAGraphicsInteropDesc;

/* What a TOVRAGraphicsInteropDesc of type 21 (Vulkan) addresses in the image
   transfers: a 2-D storage image of format VK_FORMAT_R32G32B32A32_SFLOAT,
   owned by the application and read only during the call. */
typedef struct TOVRAGraphicsInteropVulkanImage {
    unsigned long long imageView; /* VkImageView */
    unsigned int imageLayout;     /* VkImageLayout while the kernel runs (VK_IMAGE_LAYOUT_GENERAL) */
    unsigned int width;           /* in pixels; read by loads only, as the next four */
    unsigned int height;
    unsigned int format;  /* TOVRA_NETWORK_IMAGE_FORMAT_BGR ... _GRAY_EQUALIZE */
    unsigned int channel; /* TOVRA_NETWORK_IMAGE_CHANNEL_FIRST or _LAST */
    unsigned int range;   /* TOVRA_NETWORK_IMAGE_RANGE_UNSIGNED_INT8 ... _SIGNED_FP32 */
} TOVRAGraphicsInteropVulkanImage;

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
#ifdef __cplusplus
#define TOVRA_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define TOVRA_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif
TOVRA_STATIC_ASSERT(sizeof(TOVRAGraphicsInteropVulkanImage) == 32, "Vulkan image record is 32 bytes");
TOVRA_STATIC_ASSERT(offsetof(TOVRAGraphicsInteropVulkanImage, imageLayout) == 8, "imageLayout at 8");
TOVRA_STATIC_ASSERT(offsetof(TOVRAGraphicsInteropVulkanImage, width) == 12, "width at 12");
TOVRA_STATIC_ASSERT(offsetof(TOVRAGraphicsInteropVulkanImage, height) == 16, "height at 16");
TOVRA_STATIC_ASSERT(offsetof(TOVRAGraphicsInteropVulkanImage, format) == 20, "format at 20");
TOVRA_STATIC_ASSERT(offsetof(TOVRAGraphicsInteropVulkanImage, channel) == 24, "channel at 24");
TOVRA_STATIC_ASSERT(offsetof(TOVRAGraphicsInteropVulkanImage, range) == 28, "range at 28");
#undef TOVRA_STATIC_ASSERT
#endif

/* The application's file callbacks, passed by value (callback version 1). */
typedef struct _tovraFileCallback {
    /* Opens what fopen_args designates; null on failure. */
    void* (*fopen)(const void* fopen_args);
    /* Moves to offset bytes from the start; 0 on success. */
    int (*fseek)(void* file, long long offset);
    /* Current position; -1 on failure. */
    long long (*ftell)(void* file);
    /* Reads exactly size bytes; 0 only when all of them were read. */
    int (*fread)(void* buffer, long long size, void* file);
    /* Total size in bytes, position unchanged; negative on failure. */
    long long (*fsize)(void* file);
    /* Closes the file. */
    int (*fclose)(void* file);
} _tovraFileCallback;

/* Status, error detail and version. */
TOVRA_API const char* tovraGetStatusString(int status);
TOVRA_API const char* tovraGetErrorDetail(TOVRANetwork* net);
TOVRA_API const char* tovraGetVersion(void);

/* Environments and handle life cycle. */
TOVRA_API int tovraGetEnvironmentCount(int* env_count);
TOVRA_API int tovraGetEnvironment(_TOVRAEnvironment** env, unsigned int env_idx, unsigned int version);
TOVRA_API int tovraCreate(TOVRANetwork** net, int env_id, int num_thread);
TOVRA_API int tovraCreateWithGraphicsInterop(TOVRANetwork** net, const TOVRAGraphicsInteropDesc* desc, int backend);
TOVRA_API int tovraGetSelectedEnvironment(TOVRANetwork* net, _TOVRAEnvironment** env, unsigned int version);
TOVRA_API void tovraDestroy(TOVRANetwork* net);
TOVRA_API int tovraFinalize(void);

/* Network description and encryption key. */
TOVRA_API int tovraSetEncryptionKey(TOVRANetwork* net, const char* key);
TOVRA_API int tovraOpenStreamFileA(TOVRANetwork* net, const char* path);
TOVRA_API int tovraOpenStreamFileW(TOVRANetwork* net, const wchar_t* path);
TOVRA_API int tovraOpenStreamEx(TOVRANetwork* net, const void* fopen_args, _tovraFileCallback callback,
                                int callback_version);
TOVRA_API int tovraOpenStreamFileEx(TOVRANetwork* net, const void* fopen_args, _tovraFileCallback callback,
                                    int callback_version);
TOVRA_API int tovraOpenStreamMem(TOVRANetwork* net, const void* buf, unsigned int buf_size);

/* Weights and the temporary cache directory. */
TOVRA_API int tovraOpenWeightFileA(TOVRANetwork* net, const char* path);
TOVRA_API int tovraOpenWeightFileW(TOVRANetwork* net, const wchar_t* path);
TOVRA_API int tovraOpenWeightEx(TOVRANetwork* net, const void* fopen_args, _tovraFileCallback callback,
                                int callback_version);
TOVRA_API int tovraOpenWeightFileEx(TOVRANetwork* net, const void* fopen_args, _tovraFileCallback callback,
                                    int callback_version);
TOVRA_API int tovraOpenWeightMem(TOVRANetwork* net, const void* buf, unsigned int buf_size);
TOVRA_API int tovraSetTemporaryCachePathA(const char* path);
TOVRA_API int tovraSetTemporaryCachePathW(const wchar_t* path);

/* Input and output shapes. */
TOVRA_API int tovraSetInputShape(TOVRANetwork* net, const _TOVRAShape* shape, unsigned int version);
TOVRA_API int tovraSetInputShapeND(TOVRANetwork* net, const unsigned int* shape, unsigned int dim);
TOVRA_API int tovraGetInputShape(TOVRANetwork* net, _TOVRAShape* shape, unsigned int version);
TOVRA_API int tovraGetInputDim(TOVRANetwork* net, unsigned int* dim);
TOVRA_API int tovraGetInputShapeND(TOVRANetwork* net, unsigned int* shape, unsigned int dim);
TOVRA_API int tovraGetOutputShape(TOVRANetwork* net, _TOVRAShape* shape, unsigned int version);
TOVRA_API int tovraGetOutputDim(TOVRANetwork* net, unsigned int* dim);
TOVRA_API int tovraGetOutputShapeND(TOVRANetwork* net, unsigned int* shape, unsigned int dim);

/* Inference and graphics interop. */
TOVRA_API int tovraPredict(TOVRANetwork* net, void* dest, unsigned int dest_size, const void* src,
                           unsigned int src_size);
TOVRA_API int tovraUpdate(TOVRANetwork* net);
TOVRA_API int tovraMapInputBlobGraphicsInterop(TOVRANetwork* net, unsigned int idx);
TOVRA_API int tovraPredictWithGraphicsInterop(TOVRANetwork* net, TOVRAGraphicsInteropDesc* dest,
                                              TOVRAGraphicsInteropDesc* src);

/* Blob queries. A blob index taken before the weights are opened is not valid after. */
TOVRA_API int tovraGetBlobCount(TOVRANetwork* net, unsigned int* blob_count);
TOVRA_API int tovraGetInputBlobCount(TOVRANetwork* net, unsigned int* input_blob_count);
TOVRA_API int tovraGetOutputBlobCount(TOVRANetwork* net, unsigned int* output_blob_count);
TOVRA_API int tovraGetBlobShape(TOVRANetwork* net, _TOVRAShape* shape, unsigned int blob_idx, unsigned int version);
TOVRA_API int tovraGetBlobDim(TOVRANetwork* net, unsigned int* dim, unsigned int blob_idx);
TOVRA_API int tovraGetBlobShapeND(TOVRANetwork* net, unsigned int* shape, unsigned int dim, unsigned int blob_idx);
TOVRA_API int tovraGetBlobData(TOVRANetwork* net, void* dest, unsigned int dest_size, unsigned int blob_idx);
TOVRA_API int tovraGetBlobDataType(TOVRANetwork* net, int* type, unsigned int blob_idx);
TOVRA_API int tovraFindBlobIndexByName(TOVRANetwork* net, unsigned int* blob_idx, const char* name);
TOVRA_API int tovraGetBlobIndexByInputIndex(TOVRANetwork* net, unsigned int* blob_idx, unsigned int input_blob_idx);
TOVRA_API int tovraGetBlobIndexByOutputIndex(TOVRANetwork* net, unsigned int* blob_idx, unsigned int output_blob_idx);
TOVRA_API int tovraGetBlobNameLengthByIndex(TOVRANetwork* net, unsigned int blob_idx, unsigned int* buffer_size);
TOVRA_API int tovraFindBlobNameByIndex(TOVRANetwork* net, char* buffer, unsigned int buffer_size,
                                       unsigned int blob_idx);

/* Input blobs and shared buffers. */
TOVRA_API int tovraSetInputBlobData(TOVRANetwork* net, const void* src, unsigned int src_size, unsigned int blob_idx);
TOVRA_API int tovraSetInputBlobShape(TOVRANetwork* net, const _TOVRAShape* shape, unsigned int blob_idx,
                                     unsigned int version);
TOVRA_API int tovraSetInputBlobShapeND(TOVRANetwork* net, const unsigned int* shape, unsigned int dim,
                                       unsigned int blob_idx);
TOVRA_API int tovraCopyBlobData(TOVRANetwork* dst_net, unsigned int dst_blob_idx, TOVRANetwork* src_net,
                                unsigned int src_blob_idx);
TOVRA_API int tovraRefInputBlobBuffer(TOVRANetwork* net, float** ptr, unsigned int* size, unsigned int index);
TOVRA_API int tovraRefOutputBlobBuffer(TOVRANetwork* net, float** ptr, unsigned int* size, unsigned int index);

/* Settings, summary and diagnostics. */
TOVRA_API int tovraSetMemoryMode(TOVRANetwork* net, unsigned int mode);
TOVRA_API int tovraDisableLayerFusion(TOVRANetwork* net);
TOVRA_API int tovraSetProfileMode(TOVRANetwork* net, unsigned int mode);
TOVRA_API int tovraSetForceCpuExcecutionLayersFwdMatching(TOVRANetwork* net, const char* pattern);
TOVRA_API int tovraGetSummaryLength(TOVRANetwork* net, unsigned int* buffer_size);
TOVRA_API int tovraSummary(TOVRANetwork* net, char* buffer, unsigned int buffer_size);
TOVRA_API int tovraEnableDebugLog(TOVRANetwork* net);
TOVRA_API int tovraEnablePrintMemoryUsage(TOVRANetwork* net);

/* Kept for older applications; they ignore their arguments. */
TOVRA_API int tovraOptimizeGpuParameter(TOVRANetwork* net);
TOVRA_API int tovraLoadGpuParameterFileA(TOVRANetwork* net, const char* path);
TOVRA_API int tovraLoadGpuParameterFileW(TOVRANetwork* net, const wchar_t* path);
TOVRA_API int tovraSaveGpuParameterFileA(TOVRANetwork* net, const char* path);
TOVRA_API int tovraSaveGpuParameterFileW(TOVRANetwork* net, const wchar_t* path);
TOVRA_API int tovraSetExportedFileName(TOVRANetwork* net, const char* path);

/* ---- Task APIs: image conversion, object detector, classifier, feature extractor ---- */

/* Source image formats: 8 bits per channel; alpha is never read. */
#define TOVRA_IMAGE_FORMAT_RGBA 0
#define TOVRA_IMAGE_FORMAT_BGRA 1
#define TOVRA_IMAGE_FORMAT_RGB 2
#define TOVRA_IMAGE_FORMAT_BGR 3
#define TOVRA_IMAGE_FORMAT_RGBA_BOTTOM_TO_TOP 16
#define TOVRA_IMAGE_FORMAT_BGRA_BOTTOM_TO_TOP 17

/* Network image formats (the float tensor's content). */
#define TOVRA_NETWORK_IMAGE_FORMAT_BGR 0
#define TOVRA_NETWORK_IMAGE_FORMAT_RGB 1
#define TOVRA_NETWORK_IMAGE_FORMAT_GRAY 2
#define TOVRA_NETWORK_IMAGE_FORMAT_GRAY_EQUALIZE 3

/* Channel orders: planar or interleaved. */
#define TOVRA_NETWORK_IMAGE_CHANNEL_FIRST 0
#define TOVRA_NETWORK_IMAGE_CHANNEL_LAST 1

/* Value ranges of the converted bytes. */
#define TOVRA_NETWORK_IMAGE_RANGE_UNSIGNED_INT8 0
#define TOVRA_NETWORK_IMAGE_RANGE_SIGNED_INT8 1
#define TOVRA_NETWORK_IMAGE_RANGE_UNSIGNED_FP32 2
#define TOVRA_NETWORK_IMAGE_RANGE_SIGNED_FP32 3
#define TOVRA_NETWORK_IMAGE_RANGE_MEAN_STD 4

/* Distance kinds of tovraFeatureExtractorMatch. */
#define TOVRA_FEATURE_EXTRACTOR_DISTANCE_L2 0

/* Detector algorithms: the output layout the decoder expects. */
#define TOVRA_DETECTOR_ALGORITHM_YOLOV1 0
#define TOVRA_DETECTOR_ALGORITHM_YOLOV2 1
#define TOVRA_DETECTOR_ALGORITHM_YOLOV3 2 /* suppression inside the model */
#define TOVRA_DETECTOR_ALGORITHM_YOLOV4 3
#define TOVRA_DETECTOR_ALGORITHM_YOLOX 4
#define TOVRA_DETECTOR_ALGORITHM_SSD 8

#define TOVRA_DETECTOR_FLAG_NORMAL 0

#define TOVRA_DETECTOR_OBJECT_VERSION 1
#define TOVRA_CLASSIFIER_CLASS_VERSION 1

typedef struct TOVRADetector TOVRADetector;
typedef struct TOVRAClassifier TOVRAClassifier;
typedef struct TOVRAFeatureExtractor TOVRAFeatureExtractor;

/* One detected object; the box in fractions of the source image (not clamped). */
typedef struct _TOVRADetectorObject {
    unsigned int category;
    float prob;
    float x;
    float y;
    float w;
    float h;
} _TOVRADetectorObject;

/* One kept class: the index of the score in the output and the score. */
typedef struct _TOVRAClassifierClass {
    int category;
    float prob;
} _TOVRAClassifierClass;

TOVRA_API int tovraFormatConvert(float* dst, unsigned int dst_width, unsigned int dst_height, unsigned int dst_format,
                                 unsigned int dst_channel, unsigned int dst_range, const void* src, int src_stride,
                                 unsigned int src_width, unsigned int src_height, unsigned int src_format);

TOVRA_API int tovraCreateDetector(TOVRADetector** detector, TOVRANetwork* net, unsigned int format,
                                  unsigned int channel, unsigned int range, unsigned int algorithm,
                                  unsigned int category_count, unsigned int flags);
TOVRA_API void tovraDestroyDetector(TOVRADetector* detector);
TOVRA_API int tovraDetectorCompute(TOVRADetector* detector, const void* src, unsigned int stride, unsigned int width,
                                   unsigned int height, unsigned int format, float threshold, float iou);
TOVRA_API int tovraDetectorComputeWithGraphicsInterop(TOVRADetector* detector, TOVRAGraphicsInteropDesc* src,
                                                      unsigned int width, unsigned int height, float threshold,
                                                      float iou);
TOVRA_API int tovraDetectorSetAnchors(TOVRADetector* detector, const float* anchors, unsigned int anchor_count);
TOVRA_API int tovraDetectorSetInputShape(TOVRADetector* detector, unsigned int width, unsigned int height);
TOVRA_API int tovraDetectorGetObjectCount(TOVRADetector* detector, unsigned int* count);
TOVRA_API int tovraDetectorGetObject(TOVRADetector* detector, _TOVRADetectorObject* obj, unsigned int index,
                                     unsigned int version);

TOVRA_API int tovraCreateClassifier(TOVRAClassifier** classifier, TOVRANetwork* net, unsigned int format,
                                    unsigned int channel, unsigned int range);
TOVRA_API void tovraDestroyClassifier(TOVRAClassifier* classifier);
TOVRA_API int tovraClassifierCompute(TOVRAClassifier* classifier, const void* src, unsigned int stride,
                                     unsigned int width, unsigned int height, unsigned int format,
                                     unsigned int max_class_count);
TOVRA_API int tovraClassifierGetClassCount(TOVRAClassifier* classifier, unsigned int* count);
TOVRA_API int tovraClassifierGetClass(TOVRAClassifier* classifier, _TOVRAClassifierClass* obj, unsigned int index,
                                      unsigned int version);

TOVRA_API int tovraCreateFeatureExtractor(TOVRAFeatureExtractor** extractor, TOVRANetwork* net, unsigned int format,
                                          unsigned int channel, unsigned int range, const char* layer_name);
TOVRA_API void tovraDestroyFeatureExtractor(TOVRAFeatureExtractor* extractor);
TOVRA_API int tovraFeatureExtractorCompute(TOVRAFeatureExtractor* extractor, float* dst, unsigned int dst_size,
                                           const void* src, unsigned int stride, unsigned int width,
                                           unsigned int height, unsigned int format);
TOVRA_API int tovraFeatureExtractorMatch(TOVRAFeatureExtractor* extractor, float* distance, unsigned int distance_type,
                                         const float* target1, unsigned int target1_size, const float* target2,
                                         unsigned int target2_size);

#ifdef __cplusplus
}
#endif

#endif /* TOVRA_H */
