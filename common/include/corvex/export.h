/* Marks what a shared library of the gateway exports. The libraries are built with hidden
 * visibility, so their exported symbols are exactly the functions and classes their public
 * headers mark with CORVEX_EXPORT. Plain C. */
#ifndef CORVEX_EXPORT_H
#define CORVEX_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define CORVEX_EXPORT __attribute__((visibility("default")))
#else
#define CORVEX_EXPORT
#endif

#endif
