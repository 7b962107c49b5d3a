/* Public C interface of libtovra. */
#ifndef TOVRA_H
#define TOVRA_H

#ifdef __cplusplus
extern "C" {
#endif

/* A tensor shape of at most four axes, x innermost (shape version 1). */
typedef struct _TOVRAShape {
    unsigned int x;   /* innermost axis */
    unsigned int y;   /* second axis from the inside */
    unsigned int z;   /* third axis from the inside */
    unsigned int w;   /* fourth axis; filled from a shape, the product of all outer axes */
    unsigned int dim; /* number of axes */
} _TOVRAShape;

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

#ifdef __cplusplus
}
#endif

#endif /* TOVRA_H */
