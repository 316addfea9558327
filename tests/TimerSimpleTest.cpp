#include <core/TimerSimple.h>

#include <gtest/gtest.h>
