// Application tests: players handed to the background stopper end before the
// test program does, as they do before the application exits; one that
// could not end is a failure.
#include <gtest/gtest.h>

#include <chrono>

#include "LiveView/PlayerStopper.h"

namespace {

class StoppedPlayersAtExit : public ::testing::Environment {
public:
    void TearDown() override
    {
        EXPECT_TRUE(PlayerStopper::shared().waitUntilIdle(std::chrono::seconds(60)))
            << PlayerStopper::shared().pending() << " players still stopping";
    }
};

const ::testing::Environment *const kEnvironment = ::testing::AddGlobalTestEnvironment(new StoppedPlayersAtExit);

}  // namespace
