#pragma once
// What every check of velour-vst3-host includes: the host's plumbing and the
// fixture. A check is a TEST_F(Vst3Host, ...) in one of the *Test.cpp files,
// or a file of its own.

#include "Bundle.h"
#include "Playing.h"
#include "Reference.h"
#include "Signals.h"

#include <gtest/gtest.h>

namespace vst3host
{

class Vst3Host : public ::testing::Test
{
};

}  // namespace vst3host
