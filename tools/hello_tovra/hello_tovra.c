/* The smallest whole use of the C interface: create a network, open an ONNX
 * model, run it on one input and print the output.
 *
 *   hello_tovra MODEL.onnx [ENV_ID [THREADS]]
 *
 * The model is the classifier that make_hello_model.py writes: four input
 * values, three class scores. */
#include <stdio.h>
#include <stdlib.h>

#include "tovra.h"

/* Prints what failed, the status text and the library's error detail. */
static int fail(TOVRANetwork* net, const char* call, int status) {
    const char* detail = net ? tovraGetErrorDetail(net) : NULL;
    fprintf(stderr, "%s failed: %d (%s)%s%s\n", call, status, tovraGetStatusString(status),
            detail && detail[0] ? ": " : "", detail ? detail : "");
    tovraDestroy(net);
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s MODEL.onnx [ENV_ID [THREADS]]\n", argv[0]);
        return 2;
    }
    int env_id = argc > 2 ? atoi(argv[2]) : -1; /* -1: the library's default environment */
    int threads = argc > 3 ? atoi(argv[3]) : 1;

    TOVRANetwork* net = NULL;
    int status = tovraCreate(&net, env_id, threads);
    if (status != 0) return fail(NULL, "tovraCreate", status);

    _TOVRAEnvironment* env = NULL;
    status = tovraGetSelectedEnvironment(net, &env, 2);
    if (status != 0) return fail(net, "tovraGetSelectedEnvironment", status);
    printf("environment %d: %s\n", env->id, env->name);

    /* An ONNX file holds the graph and its weights: it is opened as the weights. */
    status = tovraOpenWeightFileA(net, argv[1]);
    if (status != 0) return fail(net, "tovraOpenWeightFileA", status);

    const float x[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    float scores[3] = {0};
    status = tovraPredict(net, scores, sizeof scores, x, sizeof x);
    if (status != 0) return fail(net, "tovraPredict", status);
    printf("scores: %.4f %.4f %.4f\n", scores[0], scores[1], scores[2]);

    tovraDestroy(net);
    return 0;
}
