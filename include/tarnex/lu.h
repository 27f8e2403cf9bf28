#ifndef TARNEX_LU_H
#define TARNEX_LU_H
#include "types.h"

TARNEX_EXTERN_C_BEGIN

TARNEX_EXTERN_C_END

#endif /* TARNEX_LU_H */
