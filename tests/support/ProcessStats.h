// What this process uses, for the tests that check that nothing leaks or spins and for the
// benchmarks' figures.
#pragma once

double ProcessCpuSeconds(); // user and system time of every thread so far
long PeakRssKiB();          // VmHWM
int ThreadCount();          // tasks of this process
int FdCount();              // open descriptors of this process
