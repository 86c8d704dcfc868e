#pragma once
// Narrow switches for false warnings of the compilers this builds with. Each
// use sits around the one statement that draws the warning, with a comment
// naming the compiler bug.

// GCC 12's -Wrestrict misreads std::string operations inlined under -O2 and
// -O3 (a memcpy of "9223372036854775810 or more bytes" that "may overlap"):
// GCC bug 105329 for assigning a one-character literal, GCC bug 105651 for
// std::string::insert, which `"literal" + std::string&&` calls. Clang has no
// -Wrestrict and would warn about the unknown option, so it gets nothing.
#if defined(__GNUC__) && !defined(__clang__)
#define PELRIN_GCC_RESTRICT_BUG_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define PELRIN_GCC_RESTRICT_BUG_END _Pragma("GCC diagnostic pop")
#else
#define PELRIN_GCC_RESTRICT_BUG_BEGIN
#define PELRIN_GCC_RESTRICT_BUG_END
#endif
