#include <time/SteadyClock.h>

#include <gtest/gtest.h>
