// The built program on a display where OpenGL cannot draw (Qt's offscreen
// platform with no X server behind it): it says so in one line and exits 1,
// instead of failing inside Qt when the grid first draws its tiles.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "TestEnv.h"
#include "TestFiles.h"

TEST(NoOpenGL, TheProgramExitsWithOneClearLine) {
    const std::string program = wqtest::BinaryPath("KeloPro");
    if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "KeloPro is not built";
    wqtest::TempDir home;
    ASSERT_FALSE(home.path.empty());
    const std::string errFile = home.path + "/stderr.txt";
    const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen HOME='" + home.path +
                            "' XDG_DATA_HOME='" + home.path + "/data' XDG_CONFIG_HOME='" + home.path +
                            "/config' XDG_RUNTIME_DIR='" + home.path + "' timeout 60 '" + program + "' 2>'" +
                            errFile + "' >/dev/null";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::ifstream in(errFile);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
    EXPECT_NE(all.find("KeloPro: no usable OpenGL"), std::string::npos) << all;
}
