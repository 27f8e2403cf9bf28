/* Element types of the tarnex interface. */
#ifndef TARNEX_TYPES_H
#define TARNEX_TYPES_H

#ifdef __cplusplus
#include <complex>
/* Double complex: two doubles, real part first (16 bytes). */
typedef std::complex<double> tarnex_zcomplex;
#define TARNEX_EXTERN_C_BEGIN extern "C" {
#define TARNEX_EXTERN_C_END }
#else
typedef double _Complex tarnex_zcomplex;
#define TARNEX_EXTERN_C_BEGIN
#define TARNEX_EXTERN_C_END
#endif

#endif /* TARNEX_TYPES_H */
