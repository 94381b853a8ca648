/*
 * Touches the calling thread's triangle-kernel scratch so it exists beforehand.
 */
#include "elems/kernels.h"
#include "elems/tri_kernels.h"

namespace tarvolix {

void prepare_kernel_scratch() {
    tri_detail::scratch().get(0);
}

} // namespace tarvolix
