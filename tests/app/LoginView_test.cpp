// The password lock's store and its login view: the file on disk (checked
// with Python's plistlib), hashed passwords, old clear-text files, unreadable
// files, what reaches the log, and the login view's answers.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <crypt.h>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>

#include "AppTestEnv.h"
#include "FilePathManager.h"
#include "LoginViewController.h"
#include "PropertyList.h"
#include "UserManager.h"
#include "ViewRegistry.h"
#include "WQAlert.h"
#include "WQP2PWindowController.h"

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, because
// its buffer then yields nothing.
std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream replaces any earlier content and is flushed and closed at the end of the
// statement, so the file is complete before the next line reads it.
void WriteAll(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// Prints the file as plistlib reads it: "check=<n> users=<n> names=<..> passwords=<..>".
std::string PlistSummary(const std::string &path) {
    // The path is spliced into a single-quoted Python literal, so it must hold no quote or
    // backslash. An absent check key prints as None, and a missing user list counts as zero users.
    // A fresh empty store prints "check=0 users=0 names= passwords=".
    return apptest::Python(
        "import plistlib\n"
        "d = plistlib.load(open('" + path + "', 'rb'))\n"
        "users = d.get('kLoginUserItem', [])\n"
        "print('check=%r users=%d names=%s passwords=%s' % (d.get('kLoginUserCheck'), len(users),\n"
        "      ','.join(u.get('kLoginUserName', '') for u in users),\n"
        "      ','.join(u.get('kLoginPassword', '') for u in users)), end='')\n");
}

// Looks only at the first user. It gives "" when there is no user list, the first entry is not a
// dictionary, the key is absent or its value is not text, so "" also stands for a stored empty
// password.
std::string StoredPassword(const UserManager &store) {
    const PlistArray *users = store.allUser();
    if (!users || users->empty() || !users->front().dict()) return "";
    auto it = users->front().dict()->find(kLoginPassword);
    return it != users->front().dict()->end() && it->second.text() ? *it->second.text() : "";
}

// crypt(3) itself says whether the stored string is the password's hash.
bool CryptVerifies(const std::string &password, const std::string &stored) {
    // The crypt_data block is zeroed so the call starts from no earlier state. Passing the stored
    // string as the setting makes crypt reuse its method, cost and salt, so the output equals the
    // stored string only when the password matches. A null result counts as no match.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char *out = crypt_rn(password.c_str(), stored.c_str(), data.get(), sizeof(crypt_data));
    return out && stored == out;
}

// A full user entry under the admin name. Given builds the form checkUser receives from the login
// view, which carries only the password.
PlistDict User(const std::string &password) {
    return PlistDict{{kLoginUserName, PlistValue(kLoginAdminName)}, {kLoginPassword, PlistValue(password)}};
}
PlistDict Given(const std::string &password) { return PlistDict{{kLoginPassword, PlistValue(password)}}; }

// Each test gets its own numbered folder under the temporary home; the static counter only grows,
// so files from earlier tests never collide. UserManager creates the Config folder itself, but
// tests that write files directly must create their folder first.
class Lock : public ::testing::Test {
protected:
    void SetUp() override {
        apptest::App();
        static int n = 0;
        dir = apptest::TempHome() + "/lock" + std::to_string(++n);
        path = dir + "/Config/user.data";
        // The cheapest cost keeps the tests quick; one test checks the default.
        UserManager::setHashCost(1);
        // Every alert is captured instead of shown, and the hook answers 0. TearDown swaps in a
        // hook that captures nothing, because this fixture's alerts vector dies with the test.
        WQAlert::setHook([this](const WQAlertRequest &r) {
            alerts.push_back(r);
            return 0;
        });
    }
    void TearDown() override {
        WQAlert::setHook([](const WQAlertRequest &) { return 0; });
    }
    std::string dir, path;
    std::vector<WQAlertRequest> alerts;
};

// Keeps each loginSuccess answer in order, so a test can tell no call apart from a call with
// false.
struct Delegate : LoginResultDelegate {
    void loginSuccess(bool success) override { results.push_back(success); }
    std::vector<bool> results;
};

}  // namespace

// A missing file is created at once with the lock off and no users. Masking the permission bits
// must leave 0600: readable and writable by the owner alone.
TEST_F(Lock, FirstStartWritesTheLockOffOwnerOnly) {
    UserManager store(path);
    EXPECT_FALSE(store.loginUserCheck());
    EXPECT_EQ(store.userCount(), 0);
    EXPECT_EQ(PlistSummary(path), "check=0 users=0 names= passwords=");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Lock, StoredPasswordIsASaltedHashThatCryptVerifies) {
    // Cost 0 selects the default cost, so this test checks hashes the way the application writes
    // them.
    UserManager::setHashCost(0);
    UserManager store(path);
    // Both adds return 1, yet the file keeps a single admin entry whose hash verifies "second". A
    // second add under the same name therefore replaces the first.
    ASSERT_EQ(store.addUser(User("first")), 1);
    ASSERT_EQ(store.addUser(User("second")), 1);
    store.setLoginUserCheck(true);

    const std::string summary = PlistSummary(path);
    // The stored password must carry the "$y$" prefix. The clear text "second" must appear nowhere
    // in the file as plistlib reads it.
    EXPECT_NE(summary.find("check=1 users=1 names=admin passwords=$y$"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("second"), std::string::npos);
    const std::string stored = StoredPassword(store);
    EXPECT_TRUE(CryptVerifies("second", stored));
    EXPECT_FALSE(CryptVerifies("first", stored));

    // The same password twice gives two different strings (salted).
    UserManager other(dir + "/other.data");
    other.addUser(User("second"));
    EXPECT_NE(StoredPassword(other), stored);

    // Read back from the file, the second password unlocks and the first does not.
    UserManager again(path);
    EXPECT_TRUE(again.loginUserCheck());
    EXPECT_EQ(again.checkUser(Given("second")), 1);
    EXPECT_EQ(again.checkUser(Given("first")), 0);
}

// Each row is a stored password, a typed one, and the expected checkUser result. A case change, a
// trailing space and an empty entry all fail, and an empty stored password matches only an empty
// entry. "$notcrypt" shows that a leading '$' alone does not make a clear password pass for a
// hash.
TEST_F(Lock, PasswordsMatchExactlyWhetherHashedOrLeftInClearByAnOlderFile) {
    struct Case {
        const char *stored;
        const char *typed;
        int expected;
    } cases[] = {
        {"Secret", "Secret", 1}, {"Secret", "secret", 0}, {"Secret", "", 0}, {"Secret", "Secret ", 0},
        {"", "", 1},             {"", " ", 0},            {"$notcrypt", "$notcrypt", 1},
    };
    // n names a fresh h<n> and c<n> file for each row. It is incremented only when the clear
    // file's name is built.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " / " + c.typed);
        // Hashed by addUser.
        UserManager hashed(dir + "/h" + std::to_string(n) + ".data");
        hashed.addUser(User(c.stored));
        EXPECT_EQ(hashed.checkUser(Given(c.typed)), c.expected);

        // Clear text, as a file from before hashing holds it.
        const std::string clearPath = dir + "/c" + std::to_string(n++) + ".data";
        // Built by hand and written through PropertyList so the password stays in clear text,
        // which addUser never leaves.
        PlistDict file{{kLoginUserCheck, PlistValue(1)},
                       {kLoginUserItem, PlistValue(PlistArray{PlistValue(User(c.stored))})}};
        ASSERT_TRUE(PropertyList::writeFileAtomically(clearPath, PropertyList::serialize(PlistValue(file))));
        UserManager clear(clearPath);
        EXPECT_EQ(clear.checkUser(Given(c.typed)), c.expected);
        // A fresh UserManager rereads the file, so after shows what checkUser saved to disk, not
        // only what it held in memory.
        const std::string after = StoredPassword(UserManager(clearPath));
        if (c.expected) {
            // The good login replaced the clear text by its hash.
            EXPECT_TRUE(UserManager::isHashed(after)) << after;
            EXPECT_TRUE(CryptVerifies(c.stored, after));
            EXPECT_EQ(UserManager(clearPath).checkUser(Given(c.typed)), 1);
        } else {
            // A failed login leaves the clear text on disk untouched.
            EXPECT_EQ(after, c.stored);
        }
    }
}

// A stored hash of a method or cost this program never writes would make a
// check run for minutes (bcrypt at cost 31, SHA-512 with a billion rounds,
// yescrypt at its dearest): such a file unlocks with nothing, at once.
TEST_F(Lock, OnlyHashesThisProgramWritesAreChecked) {
    // ours marks the one hash isHashed must accept. Every other row must be rejected by isHashed
    // and by checkUser, whatever is typed.
    struct Case {
        std::string stored;
        bool ours;
    } cases[] = {
        {"$2b$31$abcdefghijklmnopqrstuu5Y0uSfL0dbd0Yf2N3A3Y3z7Gm2V6xYq", false},
        {"$6$rounds=999999999$saltsalt$" + std::string(86, 'a'), false},
        {"$y$jFT$k2XAnEHBqQ1Ct2aMXFKNa/$" + std::string(43, 'a'), false},   // cost 11
        {"$7$DU..../....2Q9obwLhin8qvQl6sisAO/$" + std::string(43, 'a'), false},
        {"$y$j9T$$" + std::string(43, 'a'), false},                          // no salt
        {"$y$j9T$k2XAnEHBqQ1Ct2aMXFKNa/$short", false},
        {UserManager::hashPassword("pw"), true},
    };
    // The folder is made here because these files are written directly, not through UserManager.
    ASSERT_TRUE(FilePathManager::createFolder(dir));
    UserManager::setHashCost(0);   // the default, as the application writes
    // Hashing at the default cost shows that the accepted form also covers what the application
    // writes, not only the cost-1 hash of the table's last row. That row was built after SetUp set
    // cost 1.
    const std::string dearest = UserManager::hashPassword("pw");
    UserManager::setHashCost(1);
    EXPECT_TRUE(UserManager::isHashed(dearest)) << dearest;
    EXPECT_TRUE(CryptVerifies("pw", dearest));
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(UserManager::isHashed(c.stored), c.ours);
        const std::string file = dir + "/f" + std::to_string(n++) + ".data";
        PlistDict user{{kLoginUserName, PlistValue("admin")}, {kLoginPassword, PlistValue(c.stored)}};
        PlistDict root{{kLoginUserCheck, PlistValue(1)}, {kLoginUserItem, PlistValue(PlistArray{PlistValue(user)})}};
        ASSERT_TRUE(PropertyList::writeFileAtomically(file, PropertyList::serialize(PlistValue(root))));
        UserManager store(file);
        // Only this program's own hash of "pw" gives 1.
        EXPECT_EQ(store.checkUser(Given("pw")), c.ours ? 1 : 0);
        // Nor does typing the stored text itself unlock.
        EXPECT_EQ(store.checkUser(Given(c.stored)), 0);
    }
}

// The XML is cut off after the first key, so the plist cannot be parsed.
TEST_F(Lock, AnUnreadableFileIsKeptAsideAndReported) {
    ASSERT_TRUE(FilePathManager::createFolder(dir + "/Config"));
    const std::string garbage = "<?xml version=\"1.0\"?><plist><dict><key>kLoginUserCheck</key>";
    WriteAll(path, garbage);
    UserManager store(path);
    // The unreadable file is set aside byte for byte and a problem text is recorded. A fresh lock
    // file, off and with no users, takes its place.
    ASSERT_FALSE(store.keptAsidePath().empty());
    EXPECT_EQ(ReadAll(store.keptAsidePath()), garbage);
    EXPECT_FALSE(store.loadProblem().empty());
    EXPECT_EQ(PlistSummary(path), "check=0 users=0 names= passwords=");
    // Later writes never touch the kept file.
    store.addUser(User("x"));
    store.setLoginUserCheck(true);
    EXPECT_EQ(ReadAll(store.keptAsidePath()), garbage);
}

// Stderr is captured across the store's and the view's whole life, including their destructors at
// the closing brace. The log must not be empty, so the check proves something was logged. Neither
// the right password, the wrong one nor the stored hash may appear in it.
TEST_F(Lock, NoPasswordNorHashReachesTheLog) {
    const std::string password = "Tr0ub4dor&3";
    testing::internal::CaptureStderr();
    std::string stored;
    {
        UserManager store(path);
        store.addUser(User(password));
        store.setLoginUserCheck(true);
        store.saved();
        store.checkUser(Given(password));
        store.checkUser(Given("wrong-guess"));
        stored = StoredPassword(store);

        // The view gets no parent and checks against this store.
        LoginViewController view(nullptr, &store);
        Delegate delegate;
        view.setDelegate(&delegate);
        view.passwordTextField()->setText(QString::fromStdString(password));
        view.onLogin();
        view.passwordTextField()->setText("wrong-guess");
        view.onLogin();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(log.empty());
    for (const std::string &secret : {password, stored, std::string("wrong-guess")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
}

// The view shows fixed labels and the app name with " For Linux" appended. It fills in "admin" as
// the user name and masks the password field.
TEST_F(Lock, LoginViewAnswers) {
    UserManager store(path);
    store.addUser(User("Secret"));
    store.setLoginUserCheck(true);
    LoginViewController view(nullptr, &store);
    Delegate delegate;
    view.setDelegate(&delegate);
    EXPECT_EQ(view.passwordLabel()->text(), "Password");
    EXPECT_EQ(view.loginButton()->text(), "Login");
    EXPECT_EQ(view.exitButton()->text(), "Exit");
    EXPECT_EQ(view.appnameLabel()->text(), QString::fromStdString(ConfigParamTool::appName()) + " For Linux");
    EXPECT_EQ(view.userNameTextField()->text(), "admin");
    EXPECT_EQ(view.passwordTextField()->echoMode(), QLineEdit::Password);

    struct Case {
        const char *user;
        const char *typed;
        bool unlocks;
    } cases[] = {{"admin", "secret", false}, {"admin", "", false}, {"someone", "Secret", true}, {"", "Secret", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        alerts.clear();
        delegate.results.clear();
        view.userNameTextField()->setText(c.user);
        view.passwordTextField()->setText(c.typed);
        view.onLogin();
        // A success raises no alert, makes exactly one true call and clears the password field. A
        // failure raises exactly one "Password error" alert, makes no delegate call and keeps the
        // typed text.
        if (c.unlocks) {
            EXPECT_TRUE(alerts.empty());
            EXPECT_EQ(delegate.results, std::vector<bool>{true});
            EXPECT_EQ(view.passwordTextField()->text(), "");
        } else {
            ASSERT_EQ(alerts.size(), 1u);
            EXPECT_EQ(alerts[0].messageText, "Password error");
            EXPECT_TRUE(delegate.results.empty());
            EXPECT_EQ(view.passwordTextField()->text(), c.typed);
        }
    }
}

// The file turns the lock on but holds no user entry at all.
TEST_F(Lock, WithNoPasswordLogoutAlertsThenReturnsToTheLiveView) {
    // A lock switched on by hand without a user: the window opens locked.
    ASSERT_TRUE(FilePathManager::createFolder(dir + "/Config"));
    ASSERT_TRUE(PropertyList::writeFileAtomically(
        path, PropertyList::serialize(PlistValue(PlistDict{{kLoginUserCheck, PlistValue(1)}}))));
    UserManager store(path);
    for (const char *name : {"LiveViewController", "LocalRecordViewController", "LocalImageViewControllerEx",
                             "LocalConfigViewController", "PlaybackViewController"}) {
        ViewRegistry::shared().registerFactory(name, [name](const WQViewContext &context) {
            auto *view = new QWidget(context.parent);
            view->setObjectName(name);
            return view;
        });
    }
    // The real login view is bound to this store, and its delegate comes from the context so its
    // result reaches the window.
    ViewRegistry::shared().registerFactory("LoginViewController", [&store](const WQViewContext &context) {
        auto *view = new LoginViewController(context.parent, &store);
        view->setDelegate(context.loginDelegate);
        return view;
    });
    // The window decides whether to open locked by reading this store.
    WQP2PWindowController::setLockCheck([&store] { return store.loginUserCheck(); });
    {
        WQP2PWindowController window;
        window.showWindow();
        auto *login = qobject_cast<LoginViewController *>(window.mainViewController());
        ASSERT_NE(login, nullptr);
        EXPECT_FALSE(window.isToolbarShown());
        // With no user registered, login raises the alert shown below. The switch to the live view
        // is queued, so it appears only after events are processed, and the toolbar comes back
        // with it.
        login->onLogin();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].messageText, QString::fromUtf8("请先注册用户"));
        apptest::ProcessEvents();
        ASSERT_NE(window.mainViewController(), nullptr);
        EXPECT_EQ(window.mainViewController()->objectName(), "LiveViewController");
        EXPECT_TRUE(window.isToolbarShown());

        // Logout again: the same way back.
        alerts.clear();
        // The window's login action logs out and shows the same login view object again.
        window.onLogin();
        EXPECT_EQ(window.mainViewController(), login);
        login->onLogin();
        apptest::ProcessEvents();
        EXPECT_EQ(alerts.size(), 1u);
        EXPECT_EQ(window.mainViewController()->objectName(), "LiveViewController");
    }
    // Global state is restored: the lock check is cleared, and the login factory builds a view
    // with its default store. Otherwise later tests would use this store, which dies at the end of
    // the test.
    WQP2PWindowController::setLockCheck(nullptr);
    ViewRegistry::shared().registerFactory("LoginViewController", [](const WQViewContext &context) {
        auto *view = new LoginViewController(context.parent);
        view->setDelegate(context.loginDelegate);
        return view;
    });
}
