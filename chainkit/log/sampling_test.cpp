#include "chainkit/log/sampling.hpp"

#include <gtest/gtest.h>

TEST(Sampling, Placeholder) {}
