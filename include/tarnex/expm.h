#ifndef TARNEX_EXPM_H
#define TARNEX_EXPM_H
#include "types.h"

TARNEX_EXTERN_C_BEGIN

TARNEX_EXTERN_C_END

#endif /* TARNEX_EXPM_H */
