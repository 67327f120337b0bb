// What this process uses, for the tests that check that nothing leaks or spins and for the
// benchmarks' figures.
#pragma once

double ProcessCpuSeconds();        // user and system time of every thread so far
double ProcessCpuSeconds(int pid); // the same of another process (/proc/PID/stat); -1 when gone
long PeakRssKiB();                 // VmHWM
long RssKiB();                     // VmRSS
int ThreadCount();                 // tasks of this process
int FdCount();                     // open descriptors of this process
// The same without what Qt's own thread pools start and keep for a while as painting needs them
// (threads named "Thread (pooled)", and the event descriptors that each Qt thread has): how
// many of those there are depends on the machine's cores and on timing, not on our code.
int OwnThreadCount();
int OwnFdCount();
