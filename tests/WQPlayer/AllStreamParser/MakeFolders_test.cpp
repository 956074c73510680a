// The one folder maker: missing parents are made, what exists is kept, and a
// file in the way is a failure, never replaced.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "MakeFolders.h"
#include "TestFiles.h"

namespace {

bool IsFolder(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TEST(MakeFolders, MakesMissingParentsAndRefusesWhatIsInTheWay) {
    wqtest::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    FILE *f = std::fopen((dir.path + "/file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("kept", f);
    std::fclose(f);
    const struct {
        std::string path;
        bool made;
    } cases[] = {
        {dir.path, true},                       // exists already
        {dir.path + "/a/b/c", true},            // three levels at once
        {dir.path + "/a/b/c", true},            // again: nothing to do
        {dir.path + "/d/e/", true},             // a trailing slash
        {dir.path + "//f//g", true},            // doubled slashes
        {dir.path + "/file", false},            // a file is in the way ...
        {dir.path + "/file/sub", false},        // ... also of a folder below it
        {"", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(MakeFolders(c.path), c.made) << c.path;
        if (c.made) EXPECT_TRUE(IsFolder(c.path)) << c.path;
    }
    EXPECT_EQ(wqtest::ListFolder(dir.path + "/file").size(), 0u);
    struct stat st;
    ASSERT_EQ(::stat((dir.path + "/file").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 4);
}
