#include <time/Factory.h>

#include <gtest/gtest.h>
