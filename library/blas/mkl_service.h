// The part of oneMKL's interface that the module uses beyond CBLAS. The
// OpenBLAS build supplies the one service call itself.
#pragma once

#ifdef TOVRA_BLAS_ONEMKL
#include <mkl.h>
#else
#include <cblas.h>

// Returns the work buffers the BLAS library keeps for itself. OpenBLAS keeps
// its buffers for the life of the process and has no call that frees them
// all, so this build's version does nothing.
extern "C" void MKL_Free_Buffers(void);

// Ends the threaded OpenBLAS's own worker threads, which it starts when it
// loads and which spin for a while before they sleep.
extern "C" int blas_thread_shutdown_(void);
#endif
