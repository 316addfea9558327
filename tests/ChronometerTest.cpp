#include <time/Chronometer.h>

#include <gtest/gtest.h>
