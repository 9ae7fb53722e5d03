// The host's TSC rate in kHz, measured against CLOCK_MONOTONIC_RAW over
// half a second; the reads are paired tightly, so a pause of this process
// in between costs nothing but a retry.
#include <stdio.h>
#include <time.h>
#include <x86intrin.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC_RAW, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static void stamp(double* t, unsigned long long* c) {
    unsigned long long best = ~0ull;
    for (int i = 0; i < 16; ++i) {
        unsigned long long a = __rdtsc();
        double s = now();
        unsigned long long b = __rdtsc();
        if (b - a < best) {
            best = b - a;
            *t = s;
            *c = a + (b - a) / 2;
        }
    }
}

int main(void) {
    double t0, t1;
    unsigned long long c0, c1;
    stamp(&t0, &c0);
    struct timespec half = {0, 500000000};
    nanosleep(&half, NULL);
    stamp(&t1, &c1);
    printf("%.0f\n", (c1 - c0) / (t1 - t0) / 1000.0);
    return 0;
}
