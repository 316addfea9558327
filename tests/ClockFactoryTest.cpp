#include <time/ClockFactory.h>

#include <gtest/gtest.h>
