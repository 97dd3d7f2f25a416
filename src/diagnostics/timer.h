// The microsecond clock of every measurement, a millisecond sleep, and the
// --timertest and --sleeptest modes.
#pragma once

#include <cstdint>

struct my_timeval {
  int32_t tv_sec;
  int32_t tv_usec;
};

int my_gettime(my_timeval *tv);
void timer_init(my_timeval *tv);
int64_t timer_diff(const my_timeval *start);
// The same difference between two given stamps: end - start in microseconds.
int64_t timer_diff_between(const my_timeval *start, const my_timeval *end);
void my_usleep(unsigned long usec);
void timer_test(void);
void sleep_test(void);
