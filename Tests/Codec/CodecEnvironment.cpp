#include "CodecFixtures.h"

#include <gtest/gtest.h>

namespace
{
// Every test runs with the codecs registered as at the plug-in's start-up; tests that
// re-register with other options restore this state themselves.
class CodecEnvironment : public testing::Environment
{
public:
    void SetUp() override { CodecFixtures::registerCodecs(); }
    void TearDown() override
    {
        CodecFixtures::cleanupCodecs();
        CodecFixtures::removeScratchDir();
    }
};

testing::Environment* const environment = testing::AddGlobalTestEnvironment(new CodecEnvironment);
} // namespace
