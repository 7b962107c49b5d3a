/*
 * Supplies an empty MKL_Free_Buffers unless TOVRA_BLAS_ONEMKL is defined, so the module's
 * destructor links.
 */
#include "mkl_service.h"

#ifndef TOVRA_BLAS_ONEMKL
extern "C" void MKL_Free_Buffers(void) {}
#endif
