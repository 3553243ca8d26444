#pragma once
// A small shared library that the support tests call only through generated
// load-on-first-use stubs: integer, floating, stack-passed, variadic and
// struct-returning functions.

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct LazyFixtureTriple {
    long a;
    long b;
    double c;
};

int lazy_fixture_add(int a, int b);
// Eight integer arguments: the last two are passed on the stack.
long lazy_fixture_weigh(int a, long b, char c, short d, long long e, int f, long g, long h);
// Ten floating arguments: the last two are passed on the stack.
double lazy_fixture_blend(double a, float b, double c, double d, double e, double f, double g, double h, double i,
                          double j);
long lazy_fixture_sum_longs(int count, ...);
double lazy_fixture_sum_doubles(int count, ...);
int lazy_fixture_format(char* buffer, size_t size, const char* format, ...);
struct LazyFixtureTriple lazy_fixture_triple(long seed, double scale);

#ifdef __cplusplus
}
#endif
