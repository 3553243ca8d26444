#include "LazyFixture.h"

#include <stdarg.h>
#include <stdio.h>

int lazy_fixture_add(int a, int b) { return a + b; }

long lazy_fixture_weigh(int a, long b, char c, short d, long long e, int f, long g, long h) {
    return a * 1L + b * 2L + c * 3L + d * 5L + (long)e * 7L + f * 11L + g * 13L + h * 17L;
}

double lazy_fixture_blend(double a, float b, double c, double d, double e, double f, double g, double h, double i,
                          double j) {
    return a + 2.0 * b + 3.0 * c + 4.0 * d + 5.0 * e + 6.0 * f + 7.0 * g + 8.0 * h + 9.0 * i + 10.0 * j;
}

long lazy_fixture_sum_longs(int count, ...) {
    va_list args;
    va_start(args, count);
    long sum = 0;
    for (int k = 0; k < count; ++k) sum += va_arg(args, long);
    va_end(args);
    return sum;
}

double lazy_fixture_sum_doubles(int count, ...) {
    va_list args;
    va_start(args, count);
    double sum = 0;
    for (int k = 0; k < count; ++k) sum += va_arg(args, double);
    va_end(args);
    return sum;
}

int lazy_fixture_format(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

struct LazyFixtureTriple lazy_fixture_triple(long seed, double scale) {
    struct LazyFixtureTriple t = {seed, seed * 3, scale * (double)seed};
    return t;
}
