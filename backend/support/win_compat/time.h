// Windows builds: mingw's <time.h> with its POSIX functions (localtime_r, gmtime_r).
#pragma once
#ifndef _POSIX_THREAD_SAFE_FUNCTIONS
#define _POSIX_THREAD_SAFE_FUNCTIONS 200112L
#endif
#include_next <time.h>
