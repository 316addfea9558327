#include <time/Timer.h>

#include <gtest/gtest.h>
